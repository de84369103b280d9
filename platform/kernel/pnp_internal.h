// The PnP manager's private state, shared by pnp*.cpp, device_interface.cpp
// and power.cpp. Nothing else includes it.
#pragma once

#include "pnp.h"
#include "power.h"
#include "verifier.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {

// Pool tags of what the PnP manager allocates for drivers (interface lists)
// and of the root bus driver's own memory.
inline constexpr ULONG kPnpListTag = MakeTag("PnpL");
inline constexpr ULONG kRootBusTag = MakeTag("PnpR");

struct DeviceNode::Fields {
    PnpManager::State* manager = nullptr;
    DeviceNode* parent = nullptr;
    std::vector<std::unique_ptr<DeviceNode>> children;

    // The node holds a reference on its PDO for as long as it exists.
    PDEVICE_OBJECT pdo = nullptr;

    std::u16string deviceId;
    std::u16string instanceId;
    std::u16string instancePath;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string location;
    std::u16string description;
    DEVICE_CAPABILITIES capabilities{};

    std::atomic<DeviceNodeState> state{DeviceNodeState::Enumerated};
    NTSTATUS problem = STATUS_SUCCESS;

    // The binding chosen for the node; its driver while the stack exists.
    std::u16string service;
    GUID classGuid{};
    bool keysAssigned = false;
    PDRIVER_OBJECT driver = nullptr;

    // In the bus's latest BusRelations answer.
    bool reported = true;
    // The bus driver deleted the PDO too early (reported once).
    bool earlyDeleteReported = false;
    // Surprise-removed (with its subtree): REMOVE_DEVICE waits for the last
    // handle of the subtree to close.
    bool removalPending = false;
    std::atomic<ULONG> handles{0};
};

// One registration of a device interface. Registrations outlive their device
// node (as on Windows, where they stay in the registry): a device that comes
// back registers the same name again.
struct InterfaceRecord {
    std::u16string symbolicLink;  // "\??\ROOT#LUMOBUS#0000#{guid}[\reference]"
    std::u16string lookupKey;     // the link upper-cased
    GUID classGuid{};
    std::u16string referenceString;
    std::u16string instancePath;
    DeviceNode* node = nullptr;  // NULL once the node is gone
    bool enabled = false;
    // Arrival was announced to subscribers (it waits until START completes).
    bool announced = false;
};

struct InterfaceSubscriber {
    ULONGLONG id;
    GUID classGuid;
    std::shared_ptr<std::function<void(const InterfaceChange&)>> callback;
};
using InterfaceSubscribers = SubscriberList<InterfaceSubscriber>;

struct PnpIrpResult {
    NTSTATUS status;
    ULONG_PTR information;
};

struct PnpManager::State {
    explicit State(PnpManager& owner);

    PnpManager& owner;

    //
    // The engine (pnp.cpp): one PnP operation at a time, on the thread that
    // asked for it, then the work queued meanwhile.
    //
    // Guards the tree's shape, the node fields other threads read, the queues
    // and the interface records. Never held while a driver routine runs.
    mutable std::mutex lock;
    std::condition_variable engineFree;
    bool engineBusy = false;
    std::thread::id engineThread;
    std::deque<std::function<void()>> work;
    // Power IRPs to deliver at PASSIVE_LEVEL; set powerWorkQueued when adding.
    std::deque<std::function<void()>> powerWork;
    KEVENT powerWorkQueued;

    // Runs `operation` as the engine. PASSIVE_LEVEL only, and never from
    // inside a PnP operation (a driver routine the engine called); false
    // (with a violation) when refused.
    bool RunExclusive(const std::function<void()>& operation, const char* what, const std::source_location& caller);
    bool OnEngineThread() const;
    void Queue(std::function<void()> item);
    void QueuePowerWork(std::function<void()> item);
    // The engine: runs queued power work only (while it waits for an IRP).
    void DrainPowerWork();
    // Waits for an IRP the engine sent, delivering power work meanwhile.
    void WaitForCompletion(KEVENT& done);

    //
    // The tree (pnp.cpp, pnp_tree.cpp).
    //
    std::unique_ptr<DeviceNode> root;
    PDRIVER_OBJECT rootDriver = nullptr;
    std::vector<DriverBinding> bindings;
    struct LoadedService {
        std::u16string service;
        PDRIVER_OBJECT driver;
    };
    std::vector<LoadedService> services;
    // Surprise-removed subtrees whose REMOVE_DEVICE waits for their handles.
    std::vector<DeviceNode*> pendingRemovals;

    // IRPs to a node's stack, built and checked as Windows does.
    PnpIrpResult SendPnpIrp(DeviceNode& node, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill = {});

    // A node for a PDO its bus reported, from the PDO's answers to QUERY_ID,
    // QUERY_CAPABILITIES and QUERY_DEVICE_TEXT; NULL when they are unusable.
    DeviceNode* CreateNode(DeviceNode& parent, PDEVICE_OBJECT pdo);
    void DeleteNode(DeviceNode& node);
    void QueryCapabilities(DeviceNode& node);
    std::optional<DriverBinding> FindBinding(const DeviceNode& node) const;
    NTSTATUS LoadService(const DriverBinding& binding, PDRIVER_OBJECT* driver);
    // Binds, adds and starts a node, then enumerates its children.
    NTSTATUS StartNode(DeviceNode& node);
    NTSTATUS SendStart(DeviceNode& node);
    void EnumerateChildren(DeviceNode& node);
    // The subtree's stacks: SURPRISE_REMOVAL children first.
    void SurpriseRemoveSubtree(DeviceNode& node);
    // REMOVE_DEVICE children first. Nodes whose device is gone (`final`, and
    // every child) leave the tree; the top node stays in `keptState` otherwise.
    void RemoveSubtree(DeviceNode& node, bool final, DeviceNodeState keptState);
    // QUERY_REMOVE children first; a veto sends CANCEL_REMOVE back.
    NTSTATUS QueryRemoveSubtree(DeviceNode& node);
    // A surprise-removed subtree whose handles are all closed is removed now.
    void CompletePendingRemovals();
    void UnloadUnusedDrivers();
    // Takes the whole tree down (machine shutdown).
    void Shutdown();

    //
    // Device interfaces (device_interface.cpp).
    //
    std::vector<InterfaceRecord> interfaces;
    std::shared_ptr<InterfaceSubscribers> subscribers;

    // After START: announce the interfaces enabled meanwhile.
    void AnnounceInterfaces(DeviceNode& node);
    // At REMOVE: the interfaces the drivers left enabled are disabled.
    void DisableInterfaces(DeviceNode& node);
    void ForgetNodeInterfaces(DeviceNode& node);
    void Notify(const std::vector<InterfaceChange>& changes);

    std::unique_ptr<PowerManager> power;
};

//
// Helpers shared by the PnP files.
//

// The running kernel's PnP manager.
inline PnpManager::State& CurrentPnp()
{
    return Kernel::Current().Pnp().Internal();
}

// The device node of a PDO (NULL for any other device object).
DeviceNode* NodeOfPdo(PDEVICE_OBJECT pdo);
// The bottom of the stack `device` belongs to.
PDEVICE_OBJECT StackBottom(PDEVICE_OBJECT device);
// True once IoDeleteDevice has run on the device (it may live on while referenced).
bool DeviceDeleted(PDEVICE_OBJECT device);
// The device object's name in the object namespace ("\Device\00000012"), or "".
std::u16string DeviceObjectName(PDEVICE_OBJECT device);
// The size of the pool block that starts at `address`, if it is one.
std::optional<size_t> PoolBlockSize(const void* address);

std::u16string UpcaseAscii(std::u16string_view text);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
std::string Narrow(std::u16string_view text);
// "{4d36e96c-e325-11ce-bfc1-08002be10318}": lower case, in braces.
std::u16string GuidText(const GUID& guid);
// "\Driver\Name", or "the platform" for NULL.
std::string DriverText(PDRIVER_OBJECT driver);
// "ROOT\LUMOBUS\0000 (\Driver\lumobus on \Driver\PnpManager)".
std::string NodeText(const DeviceNode& node);
// Who answered for a node: its function driver, else its bus driver.
std::string NodeDriverText(const DeviceNode& node);
const char* PnpMinorName(UCHAR minor);
std::string StatusText(NTSTATUS status);
// "0x..." for messages (the I/O manager's).
std::string PointerText(const void* pointer);

// The root bus driver (pnp_root_bus.cpp): the PnP manager's own bus for
// HTREE\ROOT\0 and the root-enumerated devices.
namespace rootbus {

NTSTATUS Load(PDRIVER_OBJECT* driver);
// The PDO of HTREE\ROOT\0.
NTSTATUS CreateBusPdo(PDRIVER_OBJECT driver, PDEVICE_OBJECT* pdo);
// A root-enumerated device, reported from the next BusRelations on.
NTSTATUS CreateDevicePdo(PDEVICE_OBJECT busPdo, const RootDeviceDescription& description, PDEVICE_OBJECT* pdo);
// The device is no longer reported; its PDO goes after its next REMOVE_DEVICE.
void MarkAbsent(PDEVICE_OBJECT pdo);
// After a REMOVE_DEVICE has come back: deletes the PDO of a device no longer reported.
void DeleteIfAbsent(PDEVICE_OBJECT pdo);
void DeleteBusPdo(PDEVICE_OBJECT busPdo);

}  // namespace rootbus

}  // namespace platform
