// The I/O manager's private state, shared by the files that implement the Io*
// routines. Nothing outside platform/kernel/io*.cpp and friends includes it.
#pragma once

#include "io_manager.h"
#include "pool.h"
#include "verifier.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

inline constexpr ULONG kIrpTag = MakeTag("Irp ");
inline constexpr ULONG kSystemBufferTag = MakeTag("IrpB");
inline constexpr ULONG kDeviceObjectTag = MakeTag("Devi");
inline constexpr ULONG kCompletionContextTag = MakeTag("IoCx");

// How an IRP came to be; it decides who finishes the IRP at the top of its stack.
enum class IrpOrigin {
    Allocated,         // IoAllocateIrp: the driver takes it back in a completion routine and frees it
    DriverInitialized, // IoInitializeIrp on the driver's own memory: likewise, and the driver frees the memory
    Built,             // IoBuild*Request: the I/O manager finishes and frees it
};

// What the I/O manager saw of one stack location on its way down and back up.
struct LocationTrace {
    bool sent = false;             // IoCallDriver handed the IRP to a driver at this location
    bool passed = false;           // IoCompleteRequest has walked past it since
    bool pendingMarked = false;    // SL_PENDING_RETURNED as the walk found it
    bool returnedPending = false;  // the dispatch routine returned STATUS_PENDING
    PDEVICE_OBJECT device = nullptr;
};

struct IrpRecord {
    IrpOrigin origin = IrpOrigin::Allocated;
    bool freed = false;               // its memory went back to the pool: any use is a violation
    PDRIVER_OBJECT owner = nullptr;   // the driver that allocated or built it (runs the top routine)
    ULONGLONG incarnation = 0;        // changes whenever the IRP is (re)initialised
    ULONGLONG completion = 0;         // serial of the latest IoCompleteRequest walk
    ULONG outputBufferLength = 0;     // buffered requests: the caller's output buffer size
    std::vector<LocationTrace> locations;  // indexed by stack location number, 1..StackCount
};

struct DeviceRecord {
    std::u16string name;  // empty for an unnamed device
    bool deleted = false;
};

struct DriverRecord {
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string name;          // service name
    std::u16string driverName;    // "\Driver\<name>"
    std::u16string registryPath;  // "\Registry\Machine\System\CurrentControlSet\Services\<name>"
    std::string displayName;      // driverName in UTF-8, for messages
    bool unloading = false;
};

// Checked-build remove-lock bookkeeping: who holds the lock, by tag.
struct RemoveLockRecord {
    struct Holds {
        LONG acquired = 0;
        LONG released = 0;
    };
    std::unordered_map<PVOID, Holds> tags;
    // Tags that came back to balance lately, to tell "released once too often"
    // from "never acquired".
    std::deque<PVOID> balanced;
};

struct IoManager::State {
    // Guards everything below. Never held while a driver routine runs.
    mutable std::mutex lock;

    KSPIN_LOCK cancelLock = 0;

    // Live IRPs, and freed ones (oldest first in freedIrps) until a new IRP
    // takes their address or they are forgotten: every Io routine looks an
    // IRP up here before it touches it, so using a freed IRP is reported
    // rather than read.
    std::unordered_map<const IRP*, IrpRecord> irps;
    std::deque<const IRP*> freedIrps;
    ULONGLONG nextIncarnation = 1;

    std::unordered_map<const DEVICE_OBJECT*, DeviceRecord> devices;
    std::map<std::u16string, PDEVICE_OBJECT> deviceNames;  // keyed by the upper-cased name
    std::deque<const DEVICE_OBJECT*> deletedDevices;       // freed lately, for "deleted twice"
    ULONG nextGeneratedName = 1;

    std::vector<std::unique_ptr<DriverRecord>> drivers;  // in load order

    std::unordered_map<const IO_REMOVE_LOCK*, RemoveLockRecord> removeLocks;
};

struct IoManagerAccess {
    // The running kernel's I/O manager state, from construction to the end of
    // destruction (drivers unloaded by the destructor still call Io* routines).
    static inline std::atomic<IoManager::State*> current{nullptr};
};

inline auto& IoState()
{
    auto state = IoManagerAccess::current.load(std::memory_order_acquire);
    if (state == nullptr) {
        std::fprintf(stderr, "platform: an Io routine was called with no I/O manager running\n");
        std::abort();
    }
    return *state;
}

// "\Driver\Name" for messages, or "the platform" for work done on no driver's behalf.
std::string DriverDisplayName(PDRIVER_OBJECT driver);
// "\Driver\Name device 0x..." for messages.
std::string DeviceDisplayName(PDEVICE_OBJECT device);

std::string Utf8(std::u16string_view text);
std::string PointerText(const void* pointer);

// IRPs: registration and release (irp.cpp).
void InitializeIrpRecord(PIRP irp, IrpOrigin origin, PDRIVER_OBJECT owner, ULONG outputBufferLength);
// Frees an IRP; state.lock must not be held.
void ReleaseIrp(PIRP irp);

// Devices (device.cpp): removes a device the driver left behind at unload.
void DeleteDeviceForcibly(PDEVICE_OBJECT device);

}  // namespace platform
