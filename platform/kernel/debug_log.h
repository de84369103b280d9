// Where DbgPrint and DbgPrintEx write: an in-memory log that tests read with
// the exact texts the drivers print, optionally echoed to stderr.
#pragma once

#include <wdm.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class DebugLog {
public:
    struct Entry {
        ULONG component;
        ULONG level;
        std::string text;  // one DbgPrint call, formatted, newline included
    };

    explicit DebugLog(bool echo = false);

    void Append(ULONG component, ULONG level, std::string text);

    std::vector<Entry> Entries() const;
    std::vector<std::string> Texts() const;
    // Number of entries whose text is exactly `text`.
    size_t Count(std::string_view text) const;
    bool Contains(std::string_view text) const { return Count(text) != 0; }
    // Number of entries whose text contains `fragment`.
    size_t CountContaining(std::string_view fragment) const;
    void Clear();
    void SetEcho(bool echo);

private:
    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;
    bool m_echo;
};

}  // namespace platform
