// Callbacks registered with one of the machine's notifiers (PnP interface
// changes, system power), and the handle that keeps one registered.
#pragma once

#include "kernel.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

// Keeps a callback registered; unregisters when reset or destroyed. Outliving
// the notifier is harmless.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) noexcept : m_cancel(std::move(cancel)) {}
    ~Subscription() { Reset(); }
    Subscription(Subscription&& other) noexcept : m_cancel(std::exchange(other.m_cancel, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_cancel = std::exchange(other.m_cancel, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void Reset()
    {
        if (auto cancel = std::exchange(m_cancel, nullptr)) {
            cancel();
        }
    }

private:
    std::function<void()> m_cancel;
};

// One notifier's registrations. Entry has an `id` member, which Add assigns.
template <typename Entry>
struct SubscriberList {
    std::mutex lock;
    std::vector<Entry> entries;
    ULONGLONG nextId = 1;

    // Copies out the entries that `wanted` selects, so that their callbacks
    // can run without the lock (a callback may subscribe or unsubscribe).
    template <typename Predicate>
    std::vector<Entry> Select(Predicate wanted)
    {
        std::lock_guard guard(lock);
        std::vector<Entry> selected;
        std::copy_if(entries.begin(), entries.end(), std::back_inserter(selected), wanted);
        return selected;
    }
};

template <typename Entry>
Subscription Subscribe(const std::shared_ptr<SubscriberList<Entry>>& list, Entry entry)
{
    ULONGLONG id;
    {
        std::lock_guard guard(list->lock);
        id = list->nextId++;
        entry.id = id;
        list->entries.push_back(std::move(entry));
    }
    return Subscription([weakList = std::weak_ptr<SubscriberList<Entry>>(list), id] {
        if (auto list = weakList.lock()) {
            std::lock_guard guard(list->lock);
            std::erase_if(list->entries, [id](const Entry& entry) { return entry.id == id; });
        }
    });
}

}  // namespace platform
