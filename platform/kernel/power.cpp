// The power manager: system power IRPs through every started stack, the
// device power IRPs drivers request, and the Po* routines, with the checks
// Windows makes of power IRP handling.
#include "power.h"

#include "pnp_internal.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace platform {

namespace {

// A power IRP the power manager sent, and the drivers it reached.
struct TrackedIrp {
    // Finish reads this to decide whether the PoStartNextPowerIrp check applies to the IRP.
    UCHAR minor;
    std::vector<PDEVICE_OBJECT> receivers;    // the top of the stack, then each PoCallDriver target
    std::vector<PDEVICE_OBJECT> startedNext;  // devices whose driver called PoStartNextPowerIrp
};

// A PoRequestPowerIrp request until its IRP completes.
struct PowerRequest {
    // Lets RequestCompleted, which gets nothing but this request as its context, reach the
    // manager's lock and lists.
    PowerManager::State* state;
    PDEVICE_OBJECT target;  // as the requester named it
    PDEVICE_OBJECT top;     // referenced while the IRP is out
    UCHAR minor;
    POWER_STATE powerState;
    PREQUEST_POWER_COMPLETE callback;
    PVOID context;
    // Taken from CurrentThread().Driver when the request is made, so that the callback runs as
    // that driver and a violation names it.
    PDRIVER_OBJECT requester;
};

const char* PowerMinorName(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_WAIT_WAKE: return "IRP_MN_WAIT_WAKE";
    case IRP_MN_POWER_SEQUENCE: return "IRP_MN_POWER_SEQUENCE";
    case IRP_MN_SET_POWER: return "IRP_MN_SET_POWER";
    case IRP_MN_QUERY_POWER: return "IRP_MN_QUERY_POWER";
    default: return "a power IRP";
    }
}

}  // namespace

struct PowerSubscriber {
    ULONGLONG id;
    // Copying a subscriber copies the pointer and not the function object, so copies share
    // whatever state the callback keeps.
    std::shared_ptr<std::function<void(SYSTEM_POWER_STATE)>> callback;
};
using PowerSubscribers = SubscriberList<PowerSubscriber>;

// Sleep and Resume call this after their exclusive section has ended and with State::lock
// released, so a callback may query the power manager without deadlocking on it.
void NotifySystemPower(PowerSubscribers& subscribers, SYSTEM_POWER_STATE state)
{
    for (const auto& subscriber : subscribers.Select([](const PowerSubscriber&) { return true; })) {
        (*subscriber.callback)(state);
    }
}

struct PowerManager::State {
    explicit State(PnpManager& manager) : pnp(manager) {}

    PnpManager& pnp;
    // Guards the system state, the action, the device states, the tracked IRPs and the request
    // list. It is not recursive and must be free whenever an IRP is sent or a callback runs,
    // because drivers come back in through PoCallDriver, PoStartNextPowerIrp and
    // PoRequestPowerIrp, which lock it again.
    mutable std::mutex lock;
    SYSTEM_POWER_STATE systemState = PowerSystemWorking;
    // What the system is doing, for the ShutdownType of the IRPs it causes.
    POWER_ACTION action = PowerActionNone;
    // A device with no entry counts as being in D0.
    std::unordered_map<PDEVICE_OBJECT, DEVICE_POWER_STATE> deviceStates;
    // Keyed by IRP address, so an entry has to go before the IRP is freed: a new IRP at the same
    // address would otherwise meet an old record. Both users of Build call Finish before
    // IoFreeIrp.
    std::unordered_map<PIRP, TrackedIrp> tracked;
    // RequestCompleted takes a request off this list before deleting it, so under the lock these
    // pointers are valid.
    std::vector<PowerRequest*> requests;
    std::shared_ptr<PowerSubscribers> subscribers = std::make_shared<PowerSubscribers>();

    PIRP Build(PDEVICE_OBJECT top, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE powerState);
    // Checks PoStartNextPowerIrp for a power IRP that came back, and forgets it.
    void Finish(PIRP irp);
    NTSTATUS SendSystemIrp(DeviceNode& node, UCHAR minor, SYSTEM_POWER_STATE systemState);
    void CheckRequestsDone(const char* transition);
};

// Returns an IRP whose next stack location is filled in and which is already tracked, or NULL if
// none could be allocated. The caller keeps its own reference to `top`, sets the completion
// routine, sends the IRP, and later calls Finish and frees it.
PIRP PowerManager::State::Build(PDEVICE_OBJECT top, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE powerState)
{
    PIRP irp;
    {
        // The power manager's IRP, whoever asked for it.
        DriverScope platformScope(nullptr);
        irp = IoAllocateIrp(top->StackSize, FALSE);
    }
    if (irp == nullptr) {
        return nullptr;
    }
    // An IRP whose status no driver changes comes back with this failure code. For a system query
    // that means a veto in Sleep.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    // This must come before the callers' IoSetCompletionRoutine, which writes into the same stack
    // location.
    std::memset(stack, 0, sizeof(*stack));
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = minor;
    // A wait-wake IRP carries a system state, the lowest one the device may wake the system from,
    // and has no type or shutdown action.
    if (minor == IRP_MN_WAIT_WAKE) {
        stack->Parameters.WaitWake.PowerState = powerState.SystemState;
    } else {
        stack->Parameters.Power.Type = type;
        stack->Parameters.Power.State = powerState;
        // This guard ends with the else block. The lock is taken afresh below for the tracking
        // entry, which wait-wake IRPs need too.
        std::lock_guard guard(lock);
        stack->Parameters.Power.ShutdownType = action;
    }
    std::lock_guard guard(lock);
    // The top device is entered here because the first send uses IoCallDriver directly;
    // PoCallDriver adds the devices further down.
    tracked[irp] = TrackedIrp{minor, {top}, {}};
    return irp;
}

// Takes the record out of the map under the lock and does the checking after releasing it, so
// violations are reported with the lock free. An IRP that is not tracked is ignored.
void PowerManager::State::Finish(PIRP irp)
{
    TrackedIrp record;
    {
        std::lock_guard guard(lock);
        auto it = tracked.find(irp);
        if (it == tracked.end()) {
            return;
        }
        record = std::move(it->second);
        tracked.erase(it);
    }
    // Windows 7 and earlier start the next power IRP of a device only when its
    // driver says so; later versions no longer need it, but drivers written
    // for both still must.
    if (record.minor != IRP_MN_SET_POWER && record.minor != IRP_MN_QUERY_POWER) {
        return;
    }
    // With receivers A, B, C and calls made for C and A, only B is reported. The order of the
    // calls does not matter.
    for (PDEVICE_OBJECT device : record.receivers) {
        if (std::find(record.startedNext.begin(), record.startedNext.end(), device) == record.startedNext.end()) {
            ReportViolation("PO_START_NEXT_POWER_IRP_NOT_CALLED",
                            std::string("(warning) ") + PowerMinorName(record.minor) + " IRP " + PointerText(irp) +
                                " reached device " + PointerText(device) +
                                ", whose driver did not call PoStartNextPowerIrp for it (required on Windows 7 and "
                                "earlier)",
                            DriverText(device->DriverObject));
        }
    }
}

namespace {

// Completion routine for system IRPs. Returning STATUS_MORE_PROCESSING_REQUIRED stops completion
// here, which leaves the IRP to SendSystemIrp to read and free.
NTSTATUS SignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    // Once the event is set the waiting thread may free the IRP and leave the frame that holds the
    // event, so neither may be touched afterwards.
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Ends a PoRequestPowerIrp request: checks the IRP, runs the requester's callback, then releases
// the IRP, the device reference and the request. The request stays listed during the callback, so
// PendingRequests still counts it there.
NTSTATUS RequestCompleted(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    auto request = static_cast<PowerRequest*>(Context);
    PowerManager::State& state = *request->state;
    state.Finish(Irp);
    if (request->callback != nullptr) {
        // The IRP may be completed by another driver's code, so the thread is switched to the
        // requester for the callback.
        DriverScope scope(request->requester);
        // The status block lies inside the IRP, which is freed below, so the callback must not
        // keep the pointer. No lock is held, so it may request another power IRP.
        request->callback(request->target, request->minor, request->powerState, request->context, &Irp->IoStatus);
    }
    {
        std::lock_guard guard(state.lock);
        std::erase(state.requests, request);
    }
    IoFreeIrp(Irp);
    ObDereferenceObject(request->top);
    delete request;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Sends one system power IRP to the node's stack and waits for it, returning the final status. The
// reference to the top device is dropped on both the failure path and the normal one.
NTSTATUS PowerManager::State::SendSystemIrp(DeviceNode& node, UCHAR minor, SYSTEM_POWER_STATE systemState)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node.Pdo());
    POWER_STATE powerState;
    powerState.SystemState = systemState;
    PIRP irp = Build(top, minor, SystemPowerState, powerState);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The routine has to run on success, error and cancellation alike; if one were left out, such
    // an IRP would never set the event and the wait would not end.
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    // A driver may hold the system IRP until its device IRP completes. Device IRPs requested above
    // PASSIVE_LEVEL are queued, and this wait is where they get delivered, so a plain event wait
    // could hang.
    pnp.Internal().WaitForCompletion(done);

    NTSTATUS status = irp->IoStatus.Status;
    Finish(irp);
    IoFreeIrp(irp);
    ObDereferenceObject(top);

    // The enumeration starts S0 at 1, hence the subtraction: PowerSystemSleeping3 is 4 and prints
    // as S3.
    if (minor == IRP_MN_SET_POWER && !NT_SUCCESS(status)) {
        ReportViolation("PO_SET_POWER_FAILED",
                        "IRP_MN_SET_POWER for system state S" + std::to_string(systemState - 1) + " to " +
                            NodeText(node) + " completed with " + StatusText(status) +
                            "; drivers must not fail a system set-power IRP",
                        NodeDriverText(node));
    }
    return status;
}

void PowerManager::State::CheckRequestsDone(const char* transition)
{
    // Copies, not pointers: once the lock is released a completing IRP may delete its request.
    std::vector<PowerRequest> open;
    {
        std::lock_guard guard(lock);
        for (const PowerRequest* request : requests) {
            // A wait-wake IRP is meant to stay pending across a transition, so it is not counted
            // as unfinished.
            if (request->minor != IRP_MN_WAIT_WAKE) {
                open.push_back(*request);
            }
        }
    }
    for (const auto& request : open) {
        ReportViolation("PO_POWER_IRP_NOT_COMPLETED",
                        std::string(transition) + " finished while the " + PowerMinorName(request.minor) +
                            " IRP requested for device " + PointerText(request.target) +
                            " had not completed (complete the system IRP from the device IRP's callback)",
                        DriverText(request.requester));
    }
}

PowerManager::PowerManager(PnpManager& pnp) : m_state(std::make_unique<State>(pnp)) {}

PowerManager::~PowerManager() = default;

namespace {

// The started stacks of the tree, below the root, parents before children.
std::vector<DeviceNode*> StartedNodes(PnpManager& pnp)
{
    std::vector<DeviceNode*> nodes;
    for (DeviceNode* node : pnp.Nodes()) {
        if (node->Parent() != nullptr && node->State() == DeviceNodeState::Started) {
            nodes.push_back(node);
        }
    }
    return nodes;
}

}  // namespace

NTSTATUS PowerManager::Sleep(SYSTEM_POWER_STATE state)
{
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    // Accepts S1 to S4 only; the working state and shutdown are refused before any IRP is sent.
    if (state < PowerSystemSleeping1 || state > PowerSystemHibernate) {
        return status;
    }
    m_state->pnp.Internal().RunExclusive(
        [&] {
            if (SystemState() != PowerSystemWorking) {
                status = STATUS_INVALID_DEVICE_STATE;
                return;
            }
            std::vector<DeviceNode*> nodes = StartedNodes(m_state->pnp);
            std::reverse(nodes.begin(), nodes.end());  // children first
            {
                std::lock_guard guard(m_state->lock);
                // Set before the first query because Build copies the action into each IRP's
                // ShutdownType.
                m_state->action = state == PowerSystemHibernate ? PowerActionHibernate : PowerActionSleep;
            }
            std::vector<DeviceNode*> queried;
            for (DeviceNode* node : nodes) {
                status = m_state->SendSystemIrp(*node, IRP_MN_QUERY_POWER, state);
                // The node is added before its status is looked at, so the stack that vetoed is
                // also told to stay in S0. If children X and Y precede parent P and Y vetoes, X
                // and Y are in the list and P hears nothing of the sleep.
                queried.push_back(node);
                if (!NT_SUCCESS(status)) {
                    break;
                }
            }
            if (!NT_SUCCESS(status)) {
                // The sleep is off: the stacks that were asked stay in S0.
                {
                    std::lock_guard guard(m_state->lock);
                    m_state->action = PowerActionNone;
                }
                // The list was filled children first, so walking it backwards reaches parents
                // first, the order Resume uses.
                for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
                    m_state->SendSystemIrp(**it, IRP_MN_SET_POWER, PowerSystemWorking);
                }
                m_state->CheckRequestsDone("the cancelled sleep");
                return;
            }
            for (DeviceNode* node : nodes) {
                // The returned status is not used: a set-power cannot veto the sleep, and
                // SendSystemIrp has already reported a failure.
                m_state->SendSystemIrp(*node, IRP_MN_SET_POWER, state);
            }
            std::lock_guard guard(m_state->lock);
            // The action is left as it is, so IRPs built while the system sleeps carry it until
            // Resume clears it.
            m_state->systemState = state;
            status = STATUS_SUCCESS;
        },
        "PowerManager::Sleep", std::source_location::current());
    if (NT_SUCCESS(status)) {
        m_state->CheckRequestsDone("the sleep");
        NotifySystemPower(*m_state->subscribers, state);
    }
    return status;
}

NTSTATUS PowerManager::Resume()
{
    // This is the answer when the system is already awake, since the lambda then returns without
    // changing it.
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    m_state->pnp.Internal().RunExclusive(
        [&] {
            if (SystemState() == PowerSystemWorking) {
                return;
            }
            {
                std::lock_guard guard(m_state->lock);
                // Cleared first so that the S0 IRPs carry PowerActionNone.
                m_state->action = PowerActionNone;
            }
            for (DeviceNode* node : StartedNodes(m_state->pnp)) {
                m_state->SendSystemIrp(*node, IRP_MN_SET_POWER, PowerSystemWorking);
            }
            std::lock_guard guard(m_state->lock);
            // Changed only after the IRPs are done, so a driver that calls PoSetPowerState for the
            // system state while handling one still gets the sleep state back.
            m_state->systemState = PowerSystemWorking;
            status = STATUS_SUCCESS;
        },
        "PowerManager::Resume", std::source_location::current());
    if (NT_SUCCESS(status)) {
        m_state->CheckRequestsDone("the resume");
        NotifySystemPower(*m_state->subscribers, PowerSystemWorking);
    }
    return status;
}

PowerSubscription PowerManager::SubscribeSystemPower(std::function<void(SYSTEM_POWER_STATE)> callback)
{
    return Subscribe(m_state->subscribers,
                     PowerSubscriber{0, std::make_shared<std::function<void(SYSTEM_POWER_STATE)>>(std::move(callback))});
}

SYSTEM_POWER_STATE PowerManager::SystemState() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->systemState;
}

DEVICE_POWER_STATE PowerManager::DeviceState(PDEVICE_OBJECT device) const
{
    std::lock_guard guard(m_state->lock);
    auto it = m_state->deviceStates.find(device);
    return it == m_state->deviceStates.end() ? PowerDeviceD0 : it->second;
}

size_t PowerManager::PendingRequests() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->requests.size();
}

void PowerManager::ForgetDevice(PDEVICE_OBJECT device)
{
    std::lock_guard guard(m_state->lock);
    // Without this, a new device created at the same address would inherit the old device's state.
    m_state->deviceStates.erase(device);
}

}  // namespace platform

using namespace platform;

namespace {

// Reports a call above DISPATCH_LEVEL and returns false, on which the callers give up without
// touching the manager.
bool AtMostDispatch(const char* routine, const std::source_location& caller)
{
    if (KIRQL irql = KeGetCurrentIrql(); irql > DISPATCH_LEVEL) {
        ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                        std::string(routine) + " at IRQL " + std::to_string(irql) +
                            "; it requires DISPATCH_LEVEL or lower",
                        caller);
        return false;
    }
    return true;
}

PowerManager::State& Po()
{
    return CurrentPnp().power->Internal();
}

}  // namespace

// Builds a device power IRP for the top of the stack and returns STATUS_PENDING once it is sent or
// queued. The outcome reaches the requester through the callback, which may already have run by
// the time this returns.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp,
                           const std::source_location& Caller)
{
    if (Irp != nullptr) {
        *Irp = nullptr;
    }
    if (!AtMostDispatch("PoRequestPowerIrp", Caller)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_SET_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    auto& state = Po();
    // RequestCompleted drops this reference; the failure path below drops it itself.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = state.Build(top, MinorFunction, DevicePowerState, PowerState);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto request = new PowerRequest{&state,           DeviceObject, top,     MinorFunction, PowerState,
                                    CompletionFunction, Context,     CurrentThread().Driver};
    {
        std::lock_guard guard(state.lock);
        // Listed before delivery, because the IRP can complete inside IoCallDriver and
        // RequestCompleted then erases and deletes the request. Nothing here may use the request
        // after that.
        state.requests.push_back(request);
    }
    IoSetCompletionRoutine(irp, RequestCompleted, request, TRUE, TRUE, TRUE);
    if (Irp != nullptr) {
        *Irp = irp;
    }

    // Power IRPs reach drivers at PASSIVE_LEVEL: one asked for at
    // DISPATCH_LEVEL (a completion routine) waits for the power manager's thread.
    auto deliver = [top, irp] {
        DriverScope platformScope(nullptr);
        IoCallDriver(top, irp);
    };
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        deliver();
    } else {
        state.pnp.Internal().QueuePowerWork(deliver);
    }
    return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, const std::source_location& Caller)
{
    auto& state = Po();
    {
        std::lock_guard guard(state.lock);
        if (auto it = state.tracked.find(Irp); it != state.tracked.end()) {
            // Recorded before forwarding: the IRP may complete during the call, and Finish would
            // then miss this device.
            it->second.receivers.push_back(DeviceObject);
        }
    }
    return IoCallDriver(DeviceObject, Irp, Caller);
}

VOID PoStartNextPowerIrp(PIRP Irp, const std::source_location& Caller)
{
    if (!AtMostDispatch("PoStartNextPowerIrp", Caller)) {
        return;
    }
    // The device comes from the current stack location, so a driver must call this while its own
    // location is current. Later the call would be credited to another device, or the location
    // would not be valid.
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
    auto& state = Po();
    std::lock_guard guard(state.lock);
    if (auto it = state.tracked.find(Irp); it != state.tracked.end()) {
        it->second.startedNext.push_back(device);
    }
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State,
                            const std::source_location& Caller)
{
    POWER_STATE previous;
    auto& state = Po();
    if (!AtMostDispatch("PoSetPowerState", Caller)) {
        previous.DeviceState = PowerDeviceUnspecified;
        return previous;
    }
    std::lock_guard guard(state.lock);
    // For the system state this only reports the current value; the state passed in is not
    // recorded.
    if (Type == SystemPowerState) {
        previous.SystemState = state.systemState;
        return previous;
    }
    // A device seen for the first time starts from D0. A first call with D3 returns D0, and a
    // following call with D0 returns D3.
    auto [it, inserted] = state.deviceStates.try_emplace(DeviceObject, PowerDeviceD0);
    previous.DeviceState = it->second;
    it->second = State.DeviceState;
    return previous;
}
