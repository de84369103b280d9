// The Plug and Play manager: the device tree, the stacks of device objects on
// each physical device object (PDO), the Windows sequences of PnP IRPs, and
// device interfaces. The power manager (power.h) hangs off it.
//
// Every PnP IRP is built here the way Windows builds it (IoStatus.Status
// STATUS_NOT_SUPPORTED, sent to the top of the stack at PASSIVE_LEVEL, waited
// for when it pends), and each answer is checked against what Windows requires
// of drivers; a wrong answer is a verifier violation naming the driver.
//
// The PnP manager runs one operation at a time, on the thread that asks for
// it. Work that drivers request (IoInvalidateDeviceRelations) is queued and
// runs after the operation in progress, or at the next RunQueuedWork().
#pragma once

#include "kernel.h"
#include "subscription.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class PowerManager;

// One line of the INF files that the machine stands in for: a device whose
// hardware id (or, failing that, compatible id) matches `id` is driven by
// `service`, whose image starts at `driverEntry`.
struct DriverBinding {
    std::u16string id;  // compared without regard to case
    std::u16string service;
    PDRIVER_INITIALIZE driverEntry = nullptr;
    GUID classGuid{};  // the setup class: names the driver's software key
    // The INF's device description; when empty, the bus's text stays.
    std::u16string description;
};

// A device the root bus enumerates, as an INF-installed root device is: its
// device id is "ROOT\<name>", its instance ids 0000, 0001, ... per name.
struct RootDeviceDescription {
    std::u16string name;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;  // the bus's DeviceTextDescription
};

enum class DeviceNodeState {
    Enumerated,       // the PDO answered its queries; no driver added yet
    DriverMissing,    // no binding matches its ids
    Added,            // AddDevice built the stack; START comes next
    Started,
    QueryStopped,     // QUERY_STOP succeeded; STOP or CANCEL_STOP comes next
    Stopped,          // stopped for a rebalance; START comes next
    QueryRemoved,     // QUERY_REMOVE succeeded; REMOVE or CANCEL_REMOVE comes next
    SurpriseRemoved,  // SURPRISE_REMOVAL sent; REMOVE waits for the handles to close
    Removed,          // REMOVE_DEVICE sent: the stack above the PDO is gone
    Disabled,         // removed by DisableDevice; EnableDevice builds it again
    Failed,           // AddDevice or START failed (ProblemStatus says how)
};

// A device node: one PDO, what its bus said about it, and the stack built on
// it. DEVOBJ_EXTENSION::DeviceNode of the PDO points here. A node lives until
// its bus stops reporting the PDO (or its parent goes) and it has been removed.
class DeviceNode {
public:
    // "ROOT\LUMOBUS\0000": device id and instance id.
    const std::u16string& InstancePath() const noexcept;
    const std::u16string& DeviceId() const noexcept;
    const std::u16string& InstanceId() const noexcept;
    const std::vector<std::u16string>& HardwareIds() const noexcept;
    const std::vector<std::u16string>& CompatibleIds() const noexcept;
    // The INF's description when the bound driver has one, else the bus's text.
    const std::u16string& Description() const noexcept;
    // What the stack answered to the latest QUERY_CAPABILITIES.
    const DEVICE_CAPABILITIES& Capabilities() const noexcept;

    DeviceNodeState State() const noexcept;
    // Why the node is Failed: the status AddDevice or START returned.
    NTSTATUS ProblemStatus() const noexcept;

    DeviceNode* Parent() const noexcept;
    std::vector<DeviceNode*> Children() const;

    PDEVICE_OBJECT Pdo() const noexcept;
    // The stack from the bottom: the PDO, then each device attached above it.
    std::vector<PDEVICE_OBJECT> Stack() const;
    // The bound service ("" when none) and its driver object while loaded.
    const std::u16string& Service() const noexcept;
    PDRIVER_OBJECT FunctionDriver() const noexcept;

    // Handles open on the device (see PnpManager::HandleOpened).
    ULONG OpenHandleCount() const noexcept;

    // The PnP manager's own bookkeeping (pnp_internal.h).
    struct Fields;
    Fields& Internal() noexcept { return *m_fields; }
    const Fields& Internal() const noexcept { return *m_fields; }

    explicit DeviceNode(std::unique_ptr<Fields> fields);
    ~DeviceNode();
    DeviceNode(const DeviceNode&) = delete;
    DeviceNode& operator=(const DeviceNode&) = delete;

private:
    std::unique_ptr<Fields> m_fields;
};

// A device interface that appeared (enabled, once its device has started) or
// went away (disabled, or its device removed).
struct InterfaceChange {
    enum class Kind { Arrival, Removal };
    Kind kind;
    GUID classGuid;
    std::u16string symbolicLink;  // "\??\ROOT#LUMOBUS#0000#{guid}[\reference]"
};

// Keeps a notification callback registered; unregisters when destroyed.
using InterfaceSubscription = Subscription;

class PnpManager {
public:
    // The root bus driver and the root device node come with the first use.
    PnpManager();
    // Shuts down (see Shutdown).
    ~PnpManager();

    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // The INF stand-in. A driver is loaded when a device first binds to it and
    // unloaded after its last device is removed.
    void AddDriverBinding(DriverBinding binding);

    // "HTREE\ROOT\0", whose bus reports the root-enumerated devices.
    DeviceNode& Root();
    DeviceNode* FindNode(std::u16string_view instancePath);
    // The node of the stack that `device` belongs to (any device of it), or NULL.
    DeviceNode* NodeOf(PDEVICE_OBJECT device);
    std::vector<DeviceNode*> Nodes();  // the whole tree, parents before children

    // The root bus reports a new device: its node is created, its driver
    // added and started, and its children enumerated in turn.
    DeviceNode* AddRootDevice(const RootDeviceDescription& description);
    // The root bus stops reporting the device, as if it were unplugged: the
    // subtree is surprise-removed and removed once its handles are closed.
    void UnplugRootDevice(DeviceNode& node);

    // The sequences of Device Fundamentals. Each returns the status the
    // drivers answered (a veto leaves the device as it was).
    //
    // Disable: QUERY_REMOVE (children first), then REMOVE_DEVICE (children
    // first); the node stays in the tree, disabled, until EnableDevice builds
    // its stack again with AddDevice and START.
    NTSTATUS DisableDevice(DeviceNode& node);
    NTSTATUS EnableDevice(DeviceNode& node);
    // User removal ("safely remove"): the same IRPs; the node then stays
    // removed (a root device leaves the tree).
    NTSTATUS RemoveDevice(DeviceNode& node);
    // Rebalance: QUERY_STOP, then STOP and START (CANCEL_STOP after a veto).
    NTSTATUS RebalanceDevice(DeviceNode& node);
    // Sends IRP_MN_QUERY_INTERFACE to the top of the node's stack.
    NTSTATUS QueryInterface(DeviceNode& node, const GUID& interfaceType, USHORT size, USHORT version,
                            PINTERFACE interface, PVOID interfaceSpecificData = nullptr);

    // Runs the work queued by drivers meanwhile (IoInvalidateDeviceRelations
    // from any IRQL, power IRPs requested at DISPATCH_LEVEL). PASSIVE_LEVEL.
    void RunQueuedWork();

    // The user-mode gateway's hooks: a handle to the device was opened or
    // closed (any device of the stack names it). When the last handle of a
    // surprise-removed device closes, its REMOVE_DEVICE is sent.
    void HandleOpened(PDEVICE_OBJECT device);
    void HandleClosed(PDEVICE_OBJECT device);

    // Device interfaces. The enabled ones of a class (what SetupDi and
    // CM_Get_Device_Interface_List list), or every registered one.
    std::vector<std::u16string> InterfaceList(const GUID& classGuid, bool includeDisabled = false) const;
    // What opening an interface reaches: the top of its device's stack (a
    // reference the caller drops) and the reference string. Fails with
    // STATUS_OBJECT_NAME_NOT_FOUND for an unknown or disabled interface and
    // STATUS_NO_SUCH_DEVICE while its device is not started.
    struct InterfaceTarget {
        PDEVICE_OBJECT device = nullptr;
        std::u16string referenceString;
    };
    NTSTATUS OpenInterface(std::u16string_view symbolicLink, InterfaceTarget* target) const;
    // Arrival and removal of interfaces of one class, or of every class with
    // GUID_NULL (what tells user mode that the device nodes changed). The
    // callback runs on the thread that changed the interface, at
    // PASSIVE_LEVEL, with no lock held.
    InterfaceSubscription SubscribeInterfaces(const GUID& classGuid,
                                              std::function<void(const InterfaceChange&)> callback);

    PowerManager& Power();

    // Takes the device tree down as at shutdown: surprise removal, then
    // removal, children first, whatever handles are open; unloads the drivers
    // it loaded (each checked for leaks), then its root bus driver. Later
    // calls do nothing.
    void Shutdown();

    struct State;
    State& Internal() noexcept { return *m_state; }

private:
    std::unique_ptr<State> m_state;
};

// The registry key of a device interface's own values ("Device Parameters"
// below DeviceClasses), made when the interface is registered.
std::u16string InterfaceParametersKey(std::u16string_view symbolicLink, const GUID& classGuid);

}  // namespace platform
