// The I/O manager's lifetime and the helpers its files share.
#include "io_internal.h"

#include <cstdio>

namespace platform {

IoManager::IoManager() : m_state(std::make_unique<State>())
{
    // The release store pairs with the acquire load in IoState(), so a thread that sees the
    // pointer also sees the constructed state.
    IoManagerAccess::current.store(m_state.get(), std::memory_order_release);
}

IoManager::~IoManager()
{
    // Newest first, as a machine shuts down.
    for (;;) {
        PDRIVER_OBJECT driver = nullptr;
        {
            // The lock covers the search alone, because UnloadDriver runs driver code. The search
            // starts afresh after each unload and ends when the records left are marked unloading,
            // so UnloadDriver must mark or remove the driver it is given.
            std::lock_guard guard(m_state->lock);
            for (auto it = m_state->drivers.rbegin(); it != m_state->drivers.rend(); ++it) {
                if (!(*it)->unloading) {
                    driver = &(*it)->object;
                    break;
                }
            }
        }
        if (driver == nullptr) {
            break;
        }
        UnloadDriver(driver);
    }

    // A driver whose unload still waits for references (a deleted device
    // object someone references, a completion routine that never ran) is
    // finished now; dropping those references runs its leak checks.
    auto& objects = Kernel::Current().Objects();
    for (;;) {
        PDRIVER_OBJECT driver = nullptr;
        std::vector<PDEVICE_OBJECT> devices;
        {
            std::lock_guard guard(m_state->lock);
            if (m_state->drivers.empty()) {
                break;
            }
            driver = &m_state->drivers.back()->object;
            // Devices are gathered first and dereferenced after the lock is released, since
            // destroying one may take the lock and change this map.
            for (const auto& [device, record] : m_state->devices) {
                if (device->DriverObject == driver) {
                    devices.push_back(const_cast<PDEVICE_OBJECT>(device));
                }
            }
        }
        for (PDEVICE_OBJECT device : devices) {
            // Drops whatever references remain: a device with a count of 3 takes three passes, and
            // the last one runs its destroy callback.
            while (objects.IsRegistered(device)) {
                objects.Dereference(device, std::source_location::current());
            }
        }
        while (objects.IsRegistered(driver)) {
            objects.Dereference(driver, std::source_location::current());
        }
        std::lock_guard guard(m_state->lock);
        // Compares addresses without reading the driver object. It finds nothing if the record is
        // already gone; otherwise it shortens the list, which is what lets the outer loop end.
        std::erase_if(m_state->drivers, [driver](const auto& record) { return &record->object == driver; });
    }

    // Cleared before m_state is destroyed, so a later Io call aborts with a message instead of
    // reaching freed state.
    IoManagerAccess::current.store(nullptr, std::memory_order_release);
}

size_t IoManager::LiveIrpCount() const
{
    std::lock_guard guard(m_state->lock);
    size_t count = 0;
    for (const auto& [irp, record] : m_state->irps) {
        // Freed IRPs stay in the map as history, so its size would count too many.
        count += !record.freed;
    }
    return count;
}

std::string Utf8(std::u16string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80. An unpaired surrogate is kept and
            // takes the three-byte branch.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (c < 0x80) {
            result += static_cast<char>(c);
        } else if (c < 0x800) {
            result += static_cast<char>(0xC0 | (c >> 6));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            result += static_cast<char>(0xE0 | (c >> 12));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            result += static_cast<char>(0xF0 | (c >> 18));
            result += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return result;
}

std::string PointerText(const void* pointer)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", pointer);
    return text;
}

std::string DriverDisplayName(PDRIVER_OBJECT driver)
{
    if (driver == nullptr) {
        return "the platform";
    }
    // A driver object without a name is told apart by its address.
    if (driver->DriverName.Buffer == nullptr) {
        return "driver " + PointerText(driver);
    }
    // Length counts bytes, so it is halved to get WCHAR units; no terminator is needed.
    return Utf8(std::u16string_view(driver->DriverName.Buffer, driver->DriverName.Length / sizeof(WCHAR)));
}

std::string DeviceDisplayName(PDEVICE_OBJECT device)
{
    if (device == nullptr) {
        return "no device";
    }
    return DriverDisplayName(device->DriverObject) + " device " + PointerText(device);
}

}  // namespace platform
