/*
 * Keeps an ordered record of debug messages in memory, with optional echo to stderr. One mutex
 * guards both the entries and the echo flag, so writers and readers may be on different threads.
 * Readers get copies or counts, which later appends or a clear can't change.
 */
#include "debug_log.h"

#include <cstdio>

namespace platform {

DebugLog::DebugLog(bool echo) : m_echo(echo) {}

void DebugLog::Append(ULONG component, ULONG level, std::string text)
{
    std::lock_guard guard(m_lock);
    if (m_echo) {
        std::fprintf(stderr, "DBG: %s%s", text.c_str(), (!text.empty() && text.back() == '\n') ? "" : "\n");
    }
    // Must come after the echo, because the move leaves `text` unspecified. The stored text stays
    // as passed, without the newline the echo may add.
    m_entries.push_back({component, level, std::move(text)});
}

std::vector<DebugLog::Entry> DebugLog::Entries() const
{
    std::lock_guard guard(m_lock);
    return m_entries;
}

std::vector<std::string> DebugLog::Texts() const
{
    std::lock_guard guard(m_lock);
    std::vector<std::string> texts;
    texts.reserve(m_entries.size());
    for (const auto& entry : m_entries) {
        texts.push_back(entry.text);
    }
    return texts;
}

size_t DebugLog::Count(std::string_view text) const
{
    std::lock_guard guard(m_lock);
    size_t count = 0;
    for (const auto& entry : m_entries) {
        count += entry.text == text;
    }
    return count;
}

size_t DebugLog::CountContaining(std::string_view fragment) const
{
    std::lock_guard guard(m_lock);
    size_t count = 0;
    for (const auto& entry : m_entries) {
        count += entry.text.find(fragment) != std::string::npos;
    }
    return count;
}

void DebugLog::Clear()
{
    std::lock_guard guard(m_lock);
    m_entries.clear();
}

void DebugLog::SetEcho(bool echo)
{
    std::lock_guard guard(m_lock);
    m_echo = echo;
}

}  // namespace platform
