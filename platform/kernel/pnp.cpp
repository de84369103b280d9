// The PnP manager: its public face, the engine that runs one PnP operation at
// a time, the IRPs it sends, and IoInvalidateDeviceRelations. The device tree
// operations themselves are in pnp_tree.cpp.
#include "pnp_internal.h"

#include "io_internal.h"
#include "pool.h"
#include "registry.h"

#include <algorithm>
#include <cstdio>

namespace platform {

//
// Helpers
//


DeviceNode* NodeOfPdo(PDEVICE_OBJECT pdo)
{
    // Returns null for a null device, for one without an extension and for one that has no node
    // recorded, so callers can use it to tell an enumerated PDO from other devices.
    if (pdo == nullptr || pdo->DeviceObjectExtension == nullptr) {
        return nullptr;
    }
    return static_cast<DeviceNode*>(pdo->DeviceObjectExtension->DeviceNode);
}

// Follows AttachedTo down from any device of a stack. A device attached to nothing is its own
// bottom. The I/O lock keeps the links steady during the walk.
PDEVICE_OBJECT StackBottom(PDEVICE_OBJECT device)
{
    std::lock_guard guard(IoState().lock);
    while (device->DeviceObjectExtension->AttachedTo != nullptr) {
        device = device->DeviceObjectExtension->AttachedTo;
    }
    return device;
}

// A device that is no longer in the I/O table counts as deleted, just like one still listed with
// its deleted flag set.
bool DeviceDeleted(PDEVICE_OBJECT device)
{
    auto& io = IoState();
    std::lock_guard guard(io.lock);
    auto it = io.devices.find(device);
    return it == io.devices.end() || it->second.deleted;
}

std::u16string DeviceObjectName(PDEVICE_OBJECT device)
{
    auto& io = IoState();
    std::lock_guard guard(io.lock);
    auto it = io.devices.find(device);
    return it == io.devices.end() ? std::u16string() : it->second.name;
}

// Matches only the exact start address of an outstanding allocation. A pointer into the middle of
// a block, or one that did not come from the pool, gives nullopt.
std::optional<size_t> PoolBlockSize(const void* address)
{
    for (const auto& allocation : Kernel::Current().GetPool().Outstanding()) {
        if (allocation.address == address) {
            return allocation.size;
        }
    }
    return std::nullopt;
}

// Changes only a to z. Other letters pass through untouched, so ids that differ in the case of an
// accented letter stay different in EqualNoCase.
std::u16string UpcaseAscii(std::u16string_view text)
{
    std::u16string result(text);
    for (auto& c : result) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return result;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && UpcaseAscii(a) == UpcaseAscii(b);
}

std::string Narrow(std::u16string_view text)
{
    return Utf8(text);
}

std::u16string GuidText(const GUID& guid)
{
    // The text is 38 characters: 32 hex digits, four dashes and two braces. With the terminator
    // that is 39 bytes, so it fits. The digits come out in lower case.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

std::string DriverText(PDRIVER_OBJECT driver)
{
    return DriverDisplayName(driver);
}

// Names a node for violation reports, whatever stage it has reached: the instance path, else the
// device id, else a fixed phrase. The part in brackets reads "function driver on bus driver", or
// just the bus driver while no function driver is set.
std::string NodeText(const DeviceNode& node)
{
    const auto& f = node.Internal();
    std::string text = Narrow(f.instancePath.empty() ? f.deviceId : f.instancePath);
    if (text.empty()) {
        text = "a new device";
    }
    std::string stack = f.driver != nullptr ? DriverText(f.driver) + " on " : std::string();
    return text + " (" + stack + DriverText(f.pdo->DriverObject) + ")";
}

// Picks the driver to blame in a report: the function driver if there is one, otherwise the driver
// that owns the PDO.
std::string NodeDriverText(const DeviceNode& node)
{
    const auto& f = node.Internal();
    return DriverText(f.driver != nullptr ? f.driver : f.pdo->DriverObject);
}

const char* PnpMinorName(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_START_DEVICE: return "IRP_MN_START_DEVICE";
    case IRP_MN_QUERY_REMOVE_DEVICE: return "IRP_MN_QUERY_REMOVE_DEVICE";
    case IRP_MN_REMOVE_DEVICE: return "IRP_MN_REMOVE_DEVICE";
    case IRP_MN_CANCEL_REMOVE_DEVICE: return "IRP_MN_CANCEL_REMOVE_DEVICE";
    case IRP_MN_STOP_DEVICE: return "IRP_MN_STOP_DEVICE";
    case IRP_MN_QUERY_STOP_DEVICE: return "IRP_MN_QUERY_STOP_DEVICE";
    case IRP_MN_CANCEL_STOP_DEVICE: return "IRP_MN_CANCEL_STOP_DEVICE";
    case IRP_MN_QUERY_DEVICE_RELATIONS: return "IRP_MN_QUERY_DEVICE_RELATIONS";
    case IRP_MN_QUERY_INTERFACE: return "IRP_MN_QUERY_INTERFACE";
    case IRP_MN_QUERY_CAPABILITIES: return "IRP_MN_QUERY_CAPABILITIES";
    case IRP_MN_QUERY_DEVICE_TEXT: return "IRP_MN_QUERY_DEVICE_TEXT";
    case IRP_MN_QUERY_ID: return "IRP_MN_QUERY_ID";
    case IRP_MN_SURPRISE_REMOVAL: return "IRP_MN_SURPRISE_REMOVAL";
    default: return "a PnP IRP";
    }
}

std::string StatusText(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

//
// DeviceNode
//

DeviceNode::DeviceNode(std::unique_ptr<Fields> fields) : m_fields(std::move(fields)) {}
// Defined here because the header only declares Fields, and unique_ptr needs the complete type to
// destroy it.
DeviceNode::~DeviceNode() = default;

// These accessors take no lock. The returned references point into the node's own fields, so they
// are valid only as long as the node is.
const std::u16string& DeviceNode::InstancePath() const noexcept { return m_fields->instancePath; }
const std::u16string& DeviceNode::DeviceId() const noexcept { return m_fields->deviceId; }
const std::u16string& DeviceNode::InstanceId() const noexcept { return m_fields->instanceId; }
const std::vector<std::u16string>& DeviceNode::HardwareIds() const noexcept { return m_fields->hardwareIds; }
const std::vector<std::u16string>& DeviceNode::CompatibleIds() const noexcept { return m_fields->compatibleIds; }
const std::u16string& DeviceNode::Description() const noexcept { return m_fields->description; }
const DEVICE_CAPABILITIES& DeviceNode::Capabilities() const noexcept { return m_fields->capabilities; }
DeviceNodeState DeviceNode::State() const noexcept { return m_fields->state.load(); }
NTSTATUS DeviceNode::ProblemStatus() const noexcept { return m_fields->problem; }
DeviceNode* DeviceNode::Parent() const noexcept { return m_fields->parent; }
PDEVICE_OBJECT DeviceNode::Pdo() const noexcept { return m_fields->pdo; }
const std::u16string& DeviceNode::Service() const noexcept { return m_fields->service; }
PDRIVER_OBJECT DeviceNode::FunctionDriver() const noexcept { return m_fields->driver; }
ULONG DeviceNode::OpenHandleCount() const noexcept { return m_fields->handles.load(); }

// Returns a snapshot taken under the manager's lock. The pointers are not owned, and a later PnP
// operation can destroy the nodes they name.
std::vector<DeviceNode*> DeviceNode::Children() const
{
    std::lock_guard guard(m_fields->manager->lock);
    std::vector<DeviceNode*> children;
    for (const auto& child : m_fields->children) {
        children.push_back(child.get());
    }
    return children;
}

std::vector<PDEVICE_OBJECT> DeviceNode::Stack() const
{
    std::lock_guard guard(IoState().lock);
    std::vector<PDEVICE_OBJECT> stack;
    for (PDEVICE_OBJECT device = m_fields->pdo; device != nullptr; device = device->AttachedDevice) {
        stack.push_back(device);
    }
    return stack;
}

//
// The engine
//

PnpManager::State::State(PnpManager& manager)
    : owner(manager), subscribers(std::make_shared<InterfaceSubscribers>())
{
    // A synchronization event resets itself when a wait consumes it, and several sets before that
    // wait leave only one signal. Whoever wakes on it must therefore empty the whole queue, as
    // DrainPowerWork does, and not take a single item.
    KeInitializeEvent(&powerWorkQueued, SynchronizationEvent, FALSE);
}

bool PnpManager::State::OnEngineThread() const
{
    std::lock_guard guard(lock);
    return engineBusy && engineThread == std::this_thread::get_id();
}

// Runs the operation on the calling thread, after waiting for another thread's operation to end,
// then runs all queued work before giving the engine up. It returns false without running anything
// at raised IRQL or on re-entry, so callers preset the result they want to return in that case.
bool PnpManager::State::RunExclusive(const std::function<void()>& operation, const char* what,
                                     const std::source_location& caller)
{
    if (KIRQL irql = KeGetCurrentIrql(); irql != PASSIVE_LEVEL) {
        ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                        std::string(what) + " at IRQL " + std::to_string(irql) +
                            "; the PnP manager works at PASSIVE_LEVEL",
                        caller);
        return false;
    }
    {
        std::unique_lock guard(lock);
        // Waiting here on the engine's own thread would never end, since engineBusy is cleared
        // only when this thread's outer call finishes. The lock is released before the violation
        // is reported.
        if (engineBusy && engineThread == std::this_thread::get_id()) {
            guard.unlock();
            ReportViolation("PNP_OPERATION_REENTERED",
                            std::string(what) +
                                " was asked for from inside a PnP operation (a driver routine the PnP manager called); "
                                "drivers request PnP work with IoInvalidateDeviceRelations",
                            caller);
            return false;
        }
        engineFree.wait(guard, [this] { return !engineBusy; });
        engineBusy = true;
        engineThread = std::this_thread::get_id();
    }

    // The PnP manager works on no driver's behalf: the IRPs it allocates are its own.
    DriverScope platformScope(nullptr);
    // The lock is not held here. Mutual exclusion comes from engineBusy, which leaves the
    // operation free to take the lock and to queue work.
    operation();
    for (;;) {
        std::function<void()> item;
        {
            // One item is taken per round and run outside the lock, so an item may queue further
            // items. Power work is looked at first each time and so overtakes ordinary work that
            // was queued earlier.
            std::lock_guard guard(lock);
            if (!powerWork.empty()) {
                item = std::move(powerWork.front());
                powerWork.pop_front();
            } else if (!work.empty()) {
                item = std::move(work.front());
                work.pop_front();
            }
        }
        if (item) {
            item();
            continue;
        }
        // Reached only once both queues were found empty. Unloading can run driver code that
        // queues more work, so the queues are checked again below before the engine is released.
        UnloadUnusedDrivers();
        // The last check and the clearing of engineBusy share one hold of the lock. An item queued
        // before it is run by this thread; one queued after it stays until the next RunExclusive.
        std::lock_guard guard(lock);
        if (powerWork.empty() && work.empty()) {
            engineBusy = false;
            engineThread = {};
            break;
        }
    }
    engineFree.notify_all();
    return true;
}

// Only stores the item and wakes nobody. It runs in the closing loop of the RunExclusive in
// progress, or of the next one if the engine is idle.
void PnpManager::State::Queue(std::function<void()> item)
{
    std::lock_guard guard(lock);
    work.push_back(std::move(item));
}

// The item is in the queue before the event is set, so a thread woken in WaitForCompletion is sure
// to see it.
void PnpManager::State::QueuePowerWork(std::function<void()> item)
{
    {
        std::lock_guard guard(lock);
        powerWork.push_back(std::move(item));
    }
    KeSetEvent(&powerWorkQueued, IO_NO_INCREMENT, FALSE);
}

// Can run in the middle of an operation, through WaitForCompletion. Each item is removed before it
// is called, so a nested drain cannot run it twice.
void PnpManager::State::DrainPowerWork()
{
    for (;;) {
        std::function<void()> item;
        {
            std::lock_guard guard(lock);
            if (powerWork.empty()) {
                return;
            }
            item = std::move(powerWork.front());
            powerWork.pop_front();
        }
        item();
    }
}

// Waits for a pended IRP while still serving power work. Without that, a driver that holds the PnP
// IRP until its power request is done would block forever, because the request would sit in the
// queue until this operation ended.
void PnpManager::State::WaitForCompletion(KEVENT& done)
{
    for (;;) {
        // Draining comes before the wait, to catch work queued earlier. Work that arrives between
        // the two leaves powerWorkQueued set, so the wait returns at once and the loop drains
        // again.
        DrainPowerWork();
        // The order matters: index 1 is the power event, which is why STATUS_WAIT_1 below means
        // more power work. Items still queued when the IRP completes are run by RunExclusive's
        // closing loop.
        PVOID objects[2] = {&done, &powerWorkQueued};
        NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        // Anything but "more power work" ends the wait; a wait that can never
        // be satisfied was reported by the dispatcher.
        if (status != STATUS_WAIT_1) {
            return;
        }
    }
}

namespace {

// STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager's completion of the IRP, which keeps it in
// SendPnpIrp's hands to read the status from and to free.
NTSTATUS SignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Windows requires these to succeed: the device is left in an inconsistent
// state otherwise.
bool MustSucceed(UCHAR minor)
{
    // START and the query IRPs are left out because failing them is a legitimate answer, and the
    // callers act on it.
    return minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_CANCEL_REMOVE_DEVICE ||
           minor == IRP_MN_CANCEL_STOP_DEVICE || minor == IRP_MN_STOP_DEVICE;
}

}  // namespace

// Sends one PnP IRP down the node's stack and returns only when it has completed. The result is
// the IRP's final IoStatus, not what IoCallDriver returned, except when the stack returned without
// completing it. `fill` may set the parameters of the first stack location.
PnpIrpResult PnpManager::State::SendPnpIrp(DeviceNode& node, UCHAR minor,
                                           const std::function<void(IO_STACK_LOCATION&)>& fill)
{
    auto& f = node.Internal();
    // The flag limits this report to one per node, however many IRPs are sent to it afterwards.
    if (!f.earlyDeleteReported && DeviceDeleted(f.pdo)) {
        // The PDO's memory is still there (the node holds a reference), so the
        // IRP goes on as on Windows; the drivers above still need it.
        f.earlyDeleteReported = true;
        ReportViolation("PNP_PDO_DELETED",
                        std::string(PnpMinorName(minor)) + " for " + NodeText(node) +
                            " goes to a PDO its bus driver has deleted: a bus driver deletes a PDO only in its own "
                            "IRP_MN_REMOVE_DEVICE (once the device is gone) or in its parent's",
                        DriverText(f.pdo->DriverObject));
    }

    // The top is looked up afresh for each IRP, since devices attach and detach between them. The
    // reference keeps the device object valid even if its driver deletes it while handling the
    // IRP, as happens on REMOVE_DEVICE.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(f.pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return {STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    // A driver that does not handle the IRP passes this value on unchanged, so a request nobody
    // answered comes back as a failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    // Clearing must come before `fill`, so that parameters it does not set are zero, and before
    // IoSetCompletionRoutine, which stores the routine in this same location.
    std::memset(stack, 0, sizeof(*stack));
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = minor;
    if (fill) {
        fill(*stack);
    }

    KEVENT done;
    // A notification event stays set once signaled, so the check after IoCallDriver and the wait
    // that follows both see the same completion.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The three TRUE values ask for the routine on success, error and cancellation, so every way
    // of completing the IRP sets the event.
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS returned = IoCallDriver(top, irp);
    // Any return value but STATUS_PENDING claims that the IRP is already complete, so the event
    // must be set by now. Waiting when it is not could hang the engine.
    if (returned != STATUS_PENDING && KeReadStateEvent(&done) == 0) {
        // The IRP is still somewhere in the stack: it cannot be freed.
        ReportViolation("PNP_IRP_NOT_COMPLETED",
                        std::string(PnpMinorName(minor)) + " to " + NodeText(node) + " returned " +
                            StatusText(returned) + " without being completed (and without STATUS_PENDING)",
                        NodeDriverText(node));
        ObDereferenceObject(top);
        return {returned, 0};
    }
    WaitForCompletion(done);

    // The status is copied out first because IoFreeIrp ends the life of the IRP's fields.
    PnpIrpResult result{irp->IoStatus.Status, irp->IoStatus.Information};
    IoFreeIrp(irp);
    ObDereferenceObject(top);

    // This only reports. The failing status is still returned, and the caller decides whether it
    // changes the sequence.
    if (MustSucceed(minor) && !NT_SUCCESS(result.status)) {
        ReportViolation("PNP_IRP_MUST_SUCCEED",
                        std::string(PnpMinorName(minor)) + " to " + NodeText(node) + " completed with " +
                            StatusText(result.status) +
                            "; drivers must not fail it (and the bus driver must complete it with success)",
                        NodeDriverText(node));
    }
    return result;
}

//
// PnpManager
//

PnpManager::PnpManager() : m_state(std::make_unique<State>(*this))
{
    // Created after m_state is set, because PowerManager is handed this manager and its state has
    // to exist by then.
    m_state->power = std::make_unique<PowerManager>(*this);
}

PnpManager::~PnpManager()
{
    Shutdown();
}

void PnpManager::Shutdown()
{
    // Kernels that never used Plug and Play have no tree to take down.
    if (m_state->root != nullptr) {
        // Work that drivers have already asked for runs first, while the tree it refers to still
        // stands.
        RunQueuedWork();
        m_state->RunExclusive([this] { m_state->Shutdown(); }, "shutdown", std::source_location::current());
    }
}

namespace {

// The tree is built when first needed, so that a kernel without devices
// carries no root bus driver.
void EnsureRoot(PnpManager::State& state)
{
    // Callers run this inside RunExclusive, so two threads cannot both find the root missing and
    // build it twice.
    if (state.root != nullptr) {
        return;
    }
    NTSTATUS status = rootbus::Load(&state.rootDriver);
    PDEVICE_OBJECT busPdo = nullptr;
    if (NT_SUCCESS(status)) {
        status = rootbus::CreateBusPdo(state.rootDriver, &busPdo);
    }
    if (!NT_SUCCESS(status)) {
        ReportViolation("PNP_ROOT_BUS_FAILED", "the root bus could not be created: " + StatusText(status),
                        "PnpManager");
        std::abort();
    }
    auto fields = std::make_unique<DeviceNode::Fields>();
    fields->manager = &state;
    fields->pdo = busPdo;
    fields->deviceId = u"HTREE\\ROOT";
    fields->instanceId = u"0";
    fields->instancePath = u"HTREE\\ROOT\\0";
    // The root is put straight into Started: no AddDevice or START sequence is run for it here.
    fields->state = DeviceNodeState::Started;
    fields->capabilities.Size = sizeof(DEVICE_CAPABILITIES);
    fields->capabilities.Version = 1;
    auto root = std::make_unique<DeviceNode>(std::move(fields));
    // The node holds its own reference on the PDO, and the back pointer set next is what lets
    // NodeOfPdo find the root.
    ObReferenceObject(busPdo);
    busPdo->DeviceObjectExtension->DeviceNode = root.get();
    std::lock_guard guard(state.lock);
    state.root = std::move(root);
}

}  // namespace

// Only appends to the list; nodes already in the tree are not revisited here. EnableDevice is the
// way to try a DriverMissing node again.
void PnpManager::AddDriverBinding(DriverBinding binding)
{
    std::lock_guard guard(m_state->lock);
    m_state->bindings.push_back(std::move(binding));
}

// The first call may have to run the engine to build the tree. Code already inside an operation
// uses EnsureRoot and m_state->root instead, as AddRootDevice does, because RunExclusive refuses
// to nest.
DeviceNode& PnpManager::Root()
{
    if (m_state->root == nullptr) {
        m_state->RunExclusive([this] { EnsureRoot(*m_state); }, "building the device tree",
                              std::source_location::current());
    }
    return *m_state->root;
}

std::vector<DeviceNode*> PnpManager::Nodes()
{
    // Root() comes before the lock because it may start an engine operation, which takes the same
    // lock.
    std::vector<DeviceNode*> nodes{&Root()};
    std::lock_guard guard(m_state->lock);
    // The list serves as its own work queue, which gives level order. A root with children A and
    // B, where A has child A1, yields root, A, B, A1. An index is used because push_back may move
    // the elements and invalidate iterators.
    for (size_t i = 0; i < nodes.size(); ++i) {
        for (const auto& child : nodes[i]->Internal().children) {
            nodes.push_back(child.get());
        }
    }
    return nodes;
}

DeviceNode* PnpManager::FindNode(std::u16string_view instancePath)
{
    for (DeviceNode* node : Nodes()) {
        if (EqualNoCase(node->InstancePath(), instancePath)) {
            return node;
        }
    }
    return nullptr;
}

// Accepts any device of a stack, since it goes down to the PDO first. Null, or a stack whose
// bottom device has no node, gives null.
DeviceNode* PnpManager::NodeOf(PDEVICE_OBJECT device)
{
    return device != nullptr ? NodeOfPdo(StackBottom(device)) : nullptr;
}

// Returns null if the engine refused the call or the PDO could not be created. A node that is
// returned need not be started, so check State().
DeviceNode* PnpManager::AddRootDevice(const RootDeviceDescription& description)
{
    DeviceNode* added = nullptr;
    m_state->RunExclusive(
        [&] {
            EnsureRoot(*m_state);
            DeviceNode& root = *m_state->root;
            PDEVICE_OBJECT pdo = nullptr;
            if (!NT_SUCCESS(rootbus::CreateDevicePdo(root.Pdo(), description, &pdo))) {
                return;
            }
            // The new PDO has no node until the root bus is enumerated, so NodeOfPdo can be asked
            // only after this step.
            m_state->EnumerateChildren(root);
            added = NodeOfPdo(pdo);
        },
        "AddRootDevice", std::source_location::current());
    return added;
}

// The node may already be destroyed when this returns, so the caller must not rely on its
// reference afterwards.
void PnpManager::UnplugRootDevice(DeviceNode& node)
{
    m_state->RunExclusive(
        [&] {
            if (node.Parent() != m_state->root.get()) {
                ReportViolation("PNP_NOT_A_ROOT_DEVICE",
                                NodeText(node) + " is not a root-enumerated device; its own bus unplugs it",
                                "PnpManager::UnplugRootDevice");
                return;
            }
            // The bus has to stop reporting the PDO before the enumeration, which is what notices
            // that the device is gone.
            rootbus::MarkAbsent(node.Pdo());
            m_state->EnumerateChildren(*m_state->root);
        },
        "UnplugRootDevice", std::source_location::current());
}

namespace {

bool IsStarted(const DeviceNode& node)
{
    return node.State() == DeviceNodeState::Started;
}

}  // namespace

// STATUS_INVALID_DEVICE_STATE comes back when the node is not started and also when the engine
// refused to run. A veto skips the removal and its status is returned.
NTSTATUS PnpManager::DisableDevice(DeviceNode& node)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    m_state->RunExclusive(
        [&] {
            if (!IsStarted(node)) {
                return;
            }
            status = m_state->QueryRemoveSubtree(node);
            if (NT_SUCCESS(status)) {
                m_state->RemoveSubtree(node, false, DeviceNodeState::Disabled);
            }
        },
        "DisableDevice", std::source_location::current());
    return status;
}

NTSTATUS PnpManager::EnableDevice(DeviceNode& node)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    m_state->RunExclusive(
        [&] {
            DeviceNodeState state = node.State();
            // These are the states in which no working stack exists and a new start may succeed.
            // Others, Removed among them, are turned down with STATUS_INVALID_DEVICE_STATE.
            if (state == DeviceNodeState::Disabled || state == DeviceNodeState::Failed ||
                state == DeviceNodeState::DriverMissing) {
                status = m_state->StartNode(node);
            }
        },
        "EnableDevice", std::source_location::current());
    return status;
}

NTSTATUS PnpManager::RemoveDevice(DeviceNode& node)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    m_state->RunExclusive(
        [&] {
            if (!IsStarted(node)) {
                return;
            }
            status = m_state->QueryRemoveSubtree(node);
            if (!NT_SUCCESS(status)) {
                return;
            }
            // A root device is gone from its bus once removed; a bus child stays
            // reported (and removed) until its bus stops reporting it.
            const bool rootDevice = node.Parent() == m_state->root.get();
            // Done only after the drivers have agreed, so a veto leaves the bus still reporting
            // the device.
            if (rootDevice) {
                rootbus::MarkAbsent(node.Pdo());
            }
            m_state->RemoveSubtree(node, rootDevice, DeviceNodeState::Removed);
        },
        "RemoveDevice", std::source_location::current());
    return status;
}

// Stops and restarts this one node; its children get no IRPs from here. After a successful query
// the result is that of the final START, so a failure can mean the device did not come back.
NTSTATUS PnpManager::RebalanceDevice(DeviceNode& node)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    m_state->RunExclusive(
        [&] {
            if (!IsStarted(node)) {
                return;
            }
            auto& f = node.Internal();
            PnpIrpResult query = m_state->SendPnpIrp(node, IRP_MN_QUERY_STOP_DEVICE);
            if (!NT_SUCCESS(query.status)) {
                // Sent even though the query failed, because drivers above the one that refused
                // may already have prepared to stop. The state was not changed yet, so the node
                // simply remains Started.
                m_state->SendPnpIrp(node, IRP_MN_CANCEL_STOP_DEVICE);
                status = query.status;
                return;
            }
            f.state = DeviceNodeState::QueryStopped;
            // The result is not examined here, since SendPnpIrp itself reports a failed STOP.
            m_state->SendPnpIrp(node, IRP_MN_STOP_DEVICE);
            f.state = DeviceNodeState::Stopped;
            status = m_state->SendStart(node);
        },
        "RebalanceDevice", std::source_location::current());
    return status;
}

// Needs a function driver but not a started device. If no driver in the stack knows the interface,
// the IRP's initial STATUS_NOT_SUPPORTED is what comes back.
NTSTATUS PnpManager::QueryInterface(DeviceNode& node, const GUID& interfaceType, USHORT size, USHORT version,
                                    PINTERFACE interface, PVOID interfaceSpecificData)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    m_state->RunExclusive(
        [&] {
            if (node.Internal().driver == nullptr) {
                return;
            }
            status = m_state
                         ->SendPnpIrp(node, IRP_MN_QUERY_INTERFACE,
                                      [&](IO_STACK_LOCATION& stack) {
                                          // The stack location gets pointers to the caller's own
                                          // GUID and buffer, which works because SendPnpIrp waits
                                          // for the IRP before returning.
                                          stack.Parameters.QueryInterface.InterfaceType = &interfaceType;
                                          stack.Parameters.QueryInterface.Size = size;
                                          stack.Parameters.QueryInterface.Version = version;
                                          stack.Parameters.QueryInterface.Interface = interface;
                                          stack.Parameters.QueryInterface.InterfaceSpecificData =
                                              interfaceSpecificData;
                                      })
                         .status;
        },
        "QueryInterface", std::source_location::current());
    return status;
}

void PnpManager::RunQueuedWork()
{
    // The empty operation is there for what RunExclusive does after it: emptying both queues and
    // unloading drivers no longer used.
    m_state->RunExclusive([] {}, "RunQueuedWork", std::source_location::current());
}

// Counts the handle on the node, whichever device of the stack was opened. Devices outside the
// tree are ignored.
void PnpManager::HandleOpened(PDEVICE_OBJECT device)
{
    if (DeviceNode* node = NodeOf(device); node != nullptr) {
        ++node->Internal().handles;
    }
}

void PnpManager::HandleClosed(PDEVICE_OBJECT device)
{
    DeviceNode* node = NodeOf(device);
    if (node == nullptr) {
        return;
    }
    auto& handles = node->Internal().handles;
    ULONG count = handles.load();
    // The loop keeps the count from wrapping below zero when handles close concurrently. A failed
    // exchange reloads `count`, so the zero test is repeated. On success `count` holds the value
    // before the decrement: closing one of two handles leaves it at 2, closing the last at 1.
    do {
        if (count == 0) {
            ReportViolation("PNP_HANDLE_NOT_OPEN",
                            "a handle to " + NodeText(*node) + " was closed that was never reported open",
                            "PnpManager::HandleClosed");
            return;
        }
    } while (!handles.compare_exchange_weak(count, count - 1));

    bool removalWaits;
    {
        // The lock is held only for this look, since RunExclusive and Queue below take it
        // themselves.
        std::lock_guard guard(m_state->lock);
        removalWaits = !m_state->pendingRemovals.empty();
    }
    if (count == 1 && removalWaits) {
        // The gateway calls at PASSIVE_LEVEL outside any PnP operation; from a
        // PnP operation the engine picks the removal up when it finishes.
        if (KeGetCurrentIrql() == PASSIVE_LEVEL && !m_state->OnEngineThread()) {
            m_state->RunExclusive([this] { m_state->CompletePendingRemovals(); }, "closing the last handle",
                                  std::source_location::current());
        } else {
            m_state->Queue([this] { m_state->CompletePendingRemovals(); });
        }
    }
}

PowerManager& PnpManager::Power()
{
    return *m_state->power;
}

}  // namespace platform

using namespace platform;

// Never enumerates during the call: the request is queued and runs when the engine next empties
// its queue, so a driver can call this from inside a PnP operation or at DISPATCH_LEVEL.
VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type,
                                 const std::source_location& Caller)
{
    if (KIRQL irql = KeGetCurrentIrql(); irql > DISPATCH_LEVEL) {
        ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                        "IoInvalidateDeviceRelations at IRQL " + std::to_string(irql) +
                            "; it requires DISPATCH_LEVEL or lower",
                        Caller);
        return;
    }
    DeviceNode* node = NodeOfPdo(DeviceObject);
    if (node == nullptr) {
        ReportViolation("PNP_INVALID_PDO",
                        "IoInvalidateDeviceRelations on device " + PointerText(DeviceObject) +
                            ", which is not a PDO the PnP manager enumerated (pass the PDO, not the FDO)",
                        Caller);
        return;
    }
    // Only bus relations are gathered at once; the others when a removal or
    // ejection needs them.
    if (Type != BusRelations) {
        return;
    }
    auto& state = *node->Internal().manager;
    // Keeps the PDO valid until the queued item has run; the item drops this reference at its end.
    ObReferenceObject(DeviceObject, Caller);
    state.Queue([&state, DeviceObject] {
        // The node is looked up again because the device may have been removed since the request
        // was queued. In that case there is nothing left to enumerate.
        if (DeviceNode* current = NodeOfPdo(DeviceObject); current != nullptr) {
            state.EnumerateChildren(*current);
        }
        ObDereferenceObject(DeviceObject);
    });
}
