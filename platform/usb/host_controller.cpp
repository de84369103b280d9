// The host controller: ports, bus time, and the way a finished transfer gets
// back to its driver.
//
// Bus time comes from the kernel's clock. While a device is plugged in (or a
// completion is owed) the bus runs one microframe every 125 us: in virtual
// time and on a host-paced bus a clock event per microframe runs Tick(),
// which runs that microframe on every device and then completes what
// finished, outside the lock, at the DISPATCH_LEVEL the clock runs events at.
// With the device on the wall clock BusLoop() runs the microframes and
// CompletionLoop() completes what they finished.
#include "usb_internal.h"

#include "pnp.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace platform::usb {

namespace {

// {36FC9E60-C465-11CF-8056-444553540000}: the USB setup class.
constexpr GUID kUsbClassGuid = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// Handles look like kernel addresses but are never dereferenced; each is new,
// so a stale one can never name a later pipe.
constexpr ULONG_PTR kHandleBase = 0xFFFF'C000'0000'0000ull;

struct Registration {
    std::mutex lock;
    std::vector<std::pair<Kernel*, HostController*>> controllers;
};

Registration& Registered()
{
    static Registration registration;
    return registration;
}

}  // namespace

NTSTATUS NtStatusFromUsbd(USBD_STATUS status)
{
    if (USBD_SUCCESS(status)) {
        return STATUS_SUCCESS;
    }
    switch (status) {
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_BUFFER_TOO_SMALL:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

USBD_STATUS UsbdStatusFromHandshake(Handshake handshake)
{
    switch (handshake) {
    case Handshake::Ack:
        return USBD_STATUS_SUCCESS;
    case Handshake::Stall:
        return USBD_STATUS_STALL_PID;
    case Handshake::Error:
        return USBD_STATUS_XACT_ERROR;
    case Handshake::Nak:
    case Handshake::Timeout:
        return USBD_STATUS_DEV_NOT_RESPONDING;
    }
    return USBD_STATUS_XACT_ERROR;
}

HostController::State::State(const HostControllerOptions& options)
    : kernel(&Kernel::Current()), ports(std::max(options.portCount, 1u))
{
    realTime = kernel->GetClock().Mode() == TimeMode::Real;
    wallClockDevice = realTime && options.deviceKeepsWallClock;
    if (realTime) {
        lateness.Enable();
        busLateness.Enable();
    }
    if (!options.capturePath.empty()) {
        capture = std::make_unique<UsbmonCapture>(options.capturePath);
    }
    if (wallClockDevice) {
        // Room for a burst of completions, so that handing them over does not allocate.
        completions.reserve(256);
        microframeDone.reserve(256);
        creator = realtime::Scheduling::OfThisThread();
        busThread = std::thread([this] { BusLoop(); });
        completionThread = std::thread([this] { CompletionLoop(); });
    }
}

HostController::State::~State()
{
    if (busThread.joinable()) {
        std::unique_lock guard(lock);
        StopThreads(guard);
    }
}

ULONGLONG HostController::State::FirstOpenMicroframe(LONGLONG credit) const
{
    const auto wall = static_cast<ULONGLONG>(std::max<LONGLONG>(kernel->GetClock().Now() - credit, 0) / kMicroframeTime) + 1;
    if (ticking) {
        // A late ticker does not hold the bus back when the device keeps the wall clock's time.
        return wallClockDevice ? std::max(nextMicroframe, wall) : nextMicroframe;
    }
    return wall;
}

// A pipe the host has streamed on and that has no URB for `microframe` may
// still get one in time: as late as the bus's lag when it finished the
// transfer the host would be answering.
LONGLONG HostController::State::AwaitHostUntil(ULONGLONG microframe) const
{
    LONGLONG until = 0;
    const auto due = static_cast<LONGLONG>(microframe) * kMicroframeTime;
    for (const std::shared_ptr<Device>& device : ports) {
        if (device == nullptr || device->Gone()) {
            continue;
        }
        for (const auto& pipe : device->pipes) {
            if (pipe->type == UsbdPipeTypeIsochronous && pipe->queue.empty() && !pipe->credits.Empty() &&
                microframe % pipe->period == 0) {
                until = std::max(until, due + pipe->credits.Front());
            }
        }
    }
    return until;
}

PVOID HostController::State::NewHandle()
{
    return reinterpret_cast<PVOID>(kHandleBase + (++handleSerial << 4));
}

bool HostController::State::NeedsTicks() const
{
    if (!cancelled.empty() || !deferred.empty() || !held.empty()) {
        return true;
    }
    return std::any_of(ports.begin(), ports.end(), [](const auto& device) { return device != nullptr; });
}

void HostController::State::EnsureTicking()
{
    if (ticking || stopping || !NeedsTicks()) {
        return;
    }
    if (wallClockDevice) {
        busWake.notify_one();
        return;
    }
    const auto now = static_cast<ULONGLONG>(kernel->GetClock().Now() / kMicroframeTime);
    nextMicroframe = std::max(nextMicroframe, now + 1);
    ticking = true;
    tickQueued = true;
    tickEvent = kernel->GetClock().Schedule(static_cast<LONGLONG>(nextMicroframe) * kMicroframeTime,
                                            [this] { Tick(); });
}

void HostController::State::Tick()
{
    std::vector<Transfer*> done;
    bool busChanged = false;
    {
        std::lock_guard guard(lock);
        tickQueued = false;
        if (stopping) {
            ticking = false;
            tickIdle.notify_all();
            return;
        }
        tickRunning = true;
        busChanged = RunMicroframe(nextMicroframe++, done);
        ticking = NeedsTicks();
        if (ticking) {
            tickQueued = true;
            tickEvent = kernel->GetClock().Schedule(static_cast<LONGLONG>(nextMicroframe) * kMicroframeTime,
                                                    [this] { Tick(); });
        }
    }

    Deliver(done);
    if (busChanged) {
        ReportBusChange();
    }

    std::lock_guard guard(lock);
    tickRunning = false;
    tickIdle.notify_all();
}

bool HostController::State::RunMicroframe(ULONGLONG microframe, std::vector<Transfer*>& done)
{
    const size_t first = done.size();
    bool busChanged = false;
    for (const std::shared_ptr<Device>& device : ports) {
        if (device != nullptr && device->unplugAt && *device->unplugAt <= microframe) {
            Detach(*device, done);
            busChanged = true;
        }
    }

    // Cancelled transfers leave the schedule before this microframe runs.
    if (!cancelled.empty()) {
        std::vector<Transfer*> cancelledNow;
        cancelledNow.swap(cancelled);
        for (Transfer* transfer : cancelledNow) {
            if (!transfer->finished) {
                RemoveFromQueues(*transfer);
                FinishCancelled(*transfer, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
                transfer->usbdStatus = USBD_STATUS_CANCELED;
                transfer->status = STATUS_CANCELLED;
                // A late DPC holds back the cancelled requests of its endpoint too.
                Finish(*transfer, microframe, done);
            }
        }
    }
    done.insert(done.end(), deferred.begin(), deferred.end());
    deferred.clear();

    for (const std::shared_ptr<Device>& device : ports) {
        if (device == nullptr) {
            continue;
        }
        device->model->Microframe(microframe);
        // Only the control phase may close pipes, so the data phases walk the
        // device's own list.
        for (const auto& pipe : device->pipes) {
            if (pipe->type == UsbdPipeTypeIsochronous) {
                RunIsochronous(*device, *pipe, microframe, done);
            }
        }
        for (const auto& pipe : device->pipes) {
            if (pipe->type == UsbdPipeTypeBulk || pipe->type == UsbdPipeTypeInterrupt) {
                RunBulk(*device, *pipe, microframe, done);
            }
        }
        RunControl(*device, microframe, done);
    }

    for (auto it = held.begin(); it != held.end();) {
        if ((*it)->holdUntil <= microframe) {
            done.push_back(*it);
            it = held.erase(it);
        } else {
            ++it;
        }
    }

    if (realTime) {
        const auto finishedAt = static_cast<LONGLONG>(microframe) * kMicroframeTime + busLag;
        for (size_t i = first; i < done.size(); ++i) {
            done[i]->finishedAt = finishedAt;
        }
    }
    return busChanged;
}

namespace {

using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, Clock::kSecond>>;

// The bus thread sleeps to this much before a microframe's time and spins the
// rest: the operating system's wake-up usually comes a few tens of
// microseconds late, and the device's packets should not.
constexpr std::chrono::microseconds kBusSpin{40};

}  // namespace

// The hardware: each microframe at its time on the wall clock, however late
// the host runs. Everything it does is under the lock and allocates nothing
// in the steady state; what finished goes to the completion thread, which is
// woken once the bus lets go of the lock.
//
// When the operating system wakes the bus late, the bus runs the microframes
// it owes one after another to catch up. The completions it finishes then
// reach the host later than hardware would have sent them, so at a
// microframe for which a pipe has no URB yet the bus waits for the host as
// long as the bus's own lag allows (AwaitHostUntil), and a submission wakes
// it. A host that is late on its own misses its packets as on hardware.
void HostController::State::BusLoop()
{
    realtime::RunAbove(creator, realtime::kHardwareStep);
    IrqlScope dispatchLevel(DISPATCH_LEVEL);
    Clock& clock = kernel->GetClock();
    std::unique_lock guard(lock);
    bool completionsOwed = false;
    ULONGLONG wokenFor = ~0ull;  // the microframe whose lateness is recorded
    const auto wakeCompletions = [&] {
        if (std::exchange(completionsOwed, false)) {
            completionWake.notify_one();
        }
    };
    while (!stopping) {
        if (!NeedsTicks()) {
            ticking = false;
            guard.unlock();
            wakeCompletions();
            guard.lock();
            busWake.wait(guard, [this] { return stopping || NeedsTicks(); });
            continue;
        }
        LONGLONG now = clock.Now();
        if (!ticking) {
            ticking = true;
            nextMicroframe = std::max(nextMicroframe, static_cast<ULONGLONG>(now / kMicroframeTime) + 1);
        }
        if (busStall > 0) {
            const LONGLONG stall = std::exchange(busStall, 0);
            guard.unlock();
            std::this_thread::sleep_for(Ticks(stall));
            guard.lock();
            continue;
        }
        const auto due = static_cast<LONGLONG>(nextMicroframe) * kMicroframeTime;
        if (now >= due && wokenFor != nextMicroframe) {
            // How late the bus got to the microframe, before any wait for the host.
            wokenFor = nextMicroframe;
            busLateness.Record(now - due);
        }
        if (now < due) {
            // Ticking: nothing needs to wake the bus before its time, so it
            // sleeps without the lock.
            const auto wake = std::chrono::steady_clock::now() + Ticks(due - now);
            guard.unlock();
            wakeCompletions();
            realtime::SleepUntil(wake, kBusSpin);
            guard.lock();
            continue;
        }
        if (const LONGLONG until = AwaitHostUntil(nextMicroframe); now < until) {
            awaitingHost = true;
            hostAnswered = false;
            guard.unlock();
            wakeCompletions();
            guard.lock();
            busWake.wait_for(guard, Ticks(until - now), [this] { return hostAnswered || stopping; });
            awaitingHost = false;
            continue;
        }
        busLag = now - due;
        // A pipe with no URB for this microframe had its chance: what the host
        // sends next is judged on the wall clock alone.
        for (const std::shared_ptr<Device>& device : ports) {
            if (device == nullptr) {
                continue;
            }
            for (const auto& pipe : device->pipes) {
                if (pipe->queue.empty() && nextMicroframe % pipe->period == 0) {
                    pipe->credits.Clear();
                }
            }
        }
        const bool busChanged = RunMicroframe(nextMicroframe++, microframeDone);
        if (!microframeDone.empty() || busChanged) {
            completions.insert(completions.end(), microframeDone.begin(), microframeDone.end());
            microframeDone.clear();
            busChangeOwed = busChangeOwed || busChanged;
            completionsOwed = true;
        }
    }
    ticking = false;
    guard.unlock();
    wakeCompletions();
    guard.lock();
}

// The host controller's DPC: completes what the bus finished, in the order
// it finished, with the driver's completion routines running on this thread.
void HostController::State::CompletionLoop()
{
    realtime::RunAbove(creator, realtime::kDpcStep);
    std::vector<Transfer*> batch;
    batch.reserve(256);
    std::unique_lock guard(lock);
    for (;;) {
        completionWake.wait(guard, [this] { return !completions.empty() || busChangeOwed || completionsStopping; });
        if (completions.empty() && !busChangeOwed) {
            break;  // stopping, and nothing left to complete
        }
        batch.swap(completions);
        const bool busChanged = std::exchange(busChangeOwed, false);
        guard.unlock();
        {
            IrqlScope dispatchLevel(DISPATCH_LEVEL);
            Deliver(batch);
            if (busChanged) {
                ReportBusChange();
            }
        }
        batch.clear();
        guard.lock();
    }
}

// The lock is held. The bus stops first; the completions it handed over are
// still delivered before the completion thread ends.
void HostController::State::StopThreads(std::unique_lock<std::mutex>& guard)
{
    stopping = true;
    busWake.notify_one();
    guard.unlock();
    if (busThread.joinable()) {
        busThread.join();
    }
    guard.lock();
    completionsStopping = true;
    completionWake.notify_one();
    guard.unlock();
    if (completionThread.joinable()) {
        completionThread.join();
    }
    guard.lock();
}

void HostController::State::Finish(Transfer& transfer, ULONGLONG microframe, std::vector<Transfer*>& done)
{
    transfer.finished = true;
    if (transfer.pipe != nullptr) {
        const EndpointState& endpoint = transfer.pipe->device->Endpoint(transfer.pipe->endpoint.address);
        if (endpoint.holdUntil > microframe) {
            transfer.holdUntil = endpoint.holdUntil;
            held.push_back(&transfer);
            return;
        }
    }
    done.push_back(&transfer);
}

void HostController::State::RemoveFromQueues(Transfer& transfer)
{
    if (transfer.pipe != nullptr) {
        std::erase(transfer.pipe->queue, &transfer);
    }
    if (transfer.kind == TransferKind::Control && transfer.function != nullptr) {
        std::erase(transfer.function->device->control, &transfer);
    }
}

// Completing an IRP that carries a cancel routine: whoever takes the routine
// out of the IRP owns the cancellation. If IoCancelIrp took it first, the
// routine is on its way and will look the transfer up, so the IRP completes
// only after it has run.
void HostController::State::Deliver(const std::vector<Transfer*>& done)
{
    for (Transfer* transfer : done) {
        std::unique_ptr<Transfer> owned;
        {
            std::lock_guard guard(lock);
            if (!transfer->cancelRoutineTaken && IoSetCancelRoutine(transfer->irp, nullptr) == nullptr) {
                transfer->cancelRoutineTaken = true;
            }
            if (transfer->cancelRoutineTaken && !transfer->cancelRoutineRan) {
                deferred.push_back(transfer);
                EnsureTicking();
                continue;
            }
            auto it = transfers.find(transfer->irp);
            owned = std::move(it->second);
            transfers.erase(it);
            pendingUrbs.erase(transfer->urb);
            std::erase(cancelled, transfer);
            if (transfer->pipe != nullptr) {
                ++transfer->pipe->device->Endpoint(transfer->pipe->endpoint.address).counters.completions;
            }
            if (transfer->finishedAt >= 0 && transfer->kind == TransferKind::Isochronous) {
                lateness.Record(kernel->GetClock().Now() - transfer->finishedAt);
            }
        }
        transfer->urb->UrbHeader.Status = transfer->usbdStatus;
        transfer->irp->IoStatus.Status = transfer->status;
        transfer->irp->IoStatus.Information = 0;
        if (transfer->captured) [[unlikely]] {
            CaptureCompletion(*transfer);
        }
        IoCompleteRequest(transfer->irp, IO_NO_INCREMENT);
    }
}

void HostController::State::Detach(Device& device, std::vector<Transfer*>& done)
{
    // The port may hold the last reference (a device that got no PDOs).
    const std::shared_ptr<Device> keep = std::move(ports[device.port - 1]);
    device.model = nullptr;
    device.unplugAt.reset();
    for (Function* function : device.functions) {
        function->reported = false;
    }
    for (auto& [irp, transfer] : transfers) {
        if (transfer->function == nullptr || transfer->function->device.get() != &device) {
            continue;
        }
        if (transfer->finished) {
            // Completed on the bus and held back: it goes now, as it finished.
            if (std::find(held.begin(), held.end(), transfer.get()) != held.end()) {
                std::erase(held, transfer.get());
                done.push_back(transfer.get());
            }
            continue;
        }
        RemoveFromQueues(*transfer);
        std::erase(cancelled, transfer.get());
        FinishCancelled(*transfer, USBD_STATUS_DEVICE_GONE);
        transfer->usbdStatus = USBD_STATUS_DEVICE_GONE;
        transfer->status = STATUS_DEVICE_NOT_CONNECTED;
        done.push_back(transfer.get());
    }
    for (const auto& pipe : device.pipes) {
        pipe->open = false;
    }
    device.pipes.clear();
    device.control.clear();
}

void HostController::State::ReportBusChange()
{
    PDEVICE_OBJECT pdo;
    {
        std::lock_guard guard(lock);
        pdo = fdo != nullptr ? busPdo : nullptr;
    }
    if (pdo != nullptr) {
        IoInvalidateDeviceRelations(pdo, BusRelations);
    }
}

std::shared_ptr<Device> HostController::State::DeviceOn(unsigned port) const
{
    if (port == 0 || port > ports.size()) {
        return nullptr;
    }
    return ports[port - 1];
}

// --- HostController -----------------------------------------------------------

HostController::HostController(const HostControllerOptions& options) : m_state(std::make_unique<State>(options))
{
    {
        Registration& registration = Registered();
        std::lock_guard guard(registration.lock);
        for (const auto& [kernel, controller] : registration.controllers) {
            if (kernel == m_state->kernel) {
                throw std::logic_error("the kernel already has a USB host controller");
            }
        }
        registration.controllers.emplace_back(m_state->kernel, this);
    }
    PnpManager& pnp = m_state->kernel->Pnp();
    DriverBinding binding;
    binding.id = kHostControllerHardwareId;
    binding.service = kHubServiceName;
    binding.driverEntry = HubDriverEntry;
    binding.classGuid = kUsbClassGuid;
    binding.description = u"USB Root Hub";
    pnp.AddDriverBinding(std::move(binding));

    RootDeviceDescription description;
    description.name = kHostControllerName;
    description.hardwareIds = {kHostControllerHardwareId};
    description.description = u"USB Host Controller";
    DeviceNode* node = pnp.AddRootDevice(description);
    std::lock_guard guard(m_state->lock);
    m_state->node = node;
}

HostController::~HostController()
{
    State& s = *m_state;
    for (unsigned port = 1; port <= s.ports.size(); ++port) {
        Unplug(port);
    }
    DeviceNode* node;
    {
        std::lock_guard guard(s.lock);
        node = s.node;
    }
    if (node != nullptr) {
        s.kernel->Pnp().UnplugRootDevice(*node);
        s.kernel->Pnp().RunQueuedWork();
    }

    {
        std::unique_lock guard(s.lock);
        if (s.wallClockDevice) {
            s.StopThreads(guard);
        }
        s.stopping = true;
        if (s.ticking && !s.wallClockDevice) {
            // A tick the clock has already taken off its queue cannot be
            // cancelled: it is waited for (it finds the state stopping).
            if (s.kernel->GetClock().Cancel(s.tickEvent)) {
                s.tickQueued = false;
            }
            s.ticking = false;
        }
        s.tickIdle.wait(guard, [&s] { return !s.tickRunning && !s.tickQueued; });
        // Devices the PnP manager has not removed yet outlive the host
        // controller; their dispatch routines find no state and refuse.
        if (s.fdo != nullptr) {
            ExtensionOf(s.fdo)->state = nullptr;
        }
        for (const auto& [pdo, function] : s.pdos) {
            ExtensionOf(pdo)->state = nullptr;
        }
    }

    Registration& registration = Registered();
    std::lock_guard guard(registration.lock);
    std::erase_if(registration.controllers, [this](const auto& entry) { return entry.second == this; });
}

HostController* HostController::Current() noexcept
{
    Kernel* kernel = Kernel::TryCurrent();
    Registration& registration = Registered();
    std::lock_guard guard(registration.lock);
    for (const auto& [owner, controller] : registration.controllers) {
        if (owner == kernel) {
            return controller;
        }
    }
    return nullptr;
}

unsigned HostController::Plug(UsbDeviceModel& device)
{
    for (unsigned port = 1; port <= m_state->ports.size(); ++port) {
        if (!IsPlugged(port) && PlugInto(port, device)) {
            return port;
        }
    }
    return 0;
}

bool HostController::PlugInto(unsigned port, UsbDeviceModel& model)
{
    State& s = *m_state;
    auto device = std::make_shared<Device>();
    {
        std::lock_guard guard(s.lock);
        if (port == 0 || port > s.ports.size() || s.ports[port - 1] != nullptr || s.fdo == nullptr) {
            return false;
        }
        device->port = port;
        device->model = &model;
        device->speed = model.GetSpeed();
        s.ports[port - 1] = device;
        model.Microframe(s.CurrentMicroframe());
        if (s.capture) [[unlikely]] {
            CapturedDevice captured(s, *device, model);
            EnumerateDevice(*device, captured, s.nextAddress);
        } else {
            EnumerateDevice(*device, model, s.nextAddress);
        }
        s.nextAddress = static_cast<UCHAR>(s.nextAddress % 127 + 1);
        s.EnsureTicking();
    }
    if (device->enumerated) {
        s.CreatePdos(device);
        s.ReportBusChange();
        if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
            s.kernel->Pnp().RunQueuedWork();
        }
    }
    return true;
}

void HostController::Unplug(unsigned port)
{
    State& s = *m_state;
    std::vector<Transfer*> done;
    {
        std::lock_guard guard(s.lock);
        std::shared_ptr<Device> device = s.DeviceOn(port);
        if (device == nullptr) {
            return;
        }
        s.Detach(*device, done);
    }
    {
        IrqlScope dispatchLevel(DISPATCH_LEVEL);
        s.Deliver(done);
    }
    s.ReportBusChange();
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        s.kernel->Pnp().RunQueuedWork();
    }
}

void HostController::UnplugAfter(unsigned port, ULONG microframes)
{
    State& s = *m_state;
    std::lock_guard guard(s.lock);
    if (std::shared_ptr<Device> device = s.DeviceOn(port)) {
        device->unplugAt = s.FirstOpenMicroframe() + microframes;
        s.EnsureTicking();
    }
}

bool HostController::IsPlugged(unsigned port) const
{
    std::lock_guard guard(m_state->lock);
    return m_state->DeviceOn(port) != nullptr;
}

bool HostController::IsEnumerated(unsigned port) const
{
    std::lock_guard guard(m_state->lock);
    std::shared_ptr<Device> device = m_state->DeviceOn(port);
    return device != nullptr && device->enumerated;
}

ULONGLONG HostController::CurrentMicroframe() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->CurrentMicroframe();
}

ULONG HostController::CurrentFrameNumber() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->CurrentFrame();
}

std::vector<PDEVICE_OBJECT> HostController::FunctionPdos(unsigned port) const
{
    std::lock_guard guard(m_state->lock);
    std::vector<PDEVICE_OBJECT> pdos;
    if (std::shared_ptr<Device> device = m_state->DeviceOn(port)) {
        for (const Function* function : device->functions) {
            pdos.push_back(function->pdo);
        }
    }
    return pdos;
}

DeviceNode* HostController::Node() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->node;
}

void HostController::InjectLatePackets(unsigned port, UCHAR endpointAddress, ULONG count)
{
    std::lock_guard guard(m_state->lock);
    if (std::shared_ptr<Device> device = m_state->DeviceOn(port)) {
        device->Endpoint(endpointAddress).latePackets = count;
    }
}

void HostController::HoldCompletions(unsigned port, UCHAR endpointAddress, ULONG microframes)
{
    std::lock_guard guard(m_state->lock);
    if (std::shared_ptr<Device> device = m_state->DeviceOn(port)) {
        device->Endpoint(endpointAddress).holdUntil = m_state->FirstOpenMicroframe() + microframes;
    }
}

LatenessFigures HostController::Lateness() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->lateness.Summary();
}

LatenessFigures HostController::BusLateness() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->busLateness.Summary();
}

void HostController::ResetLateness()
{
    std::lock_guard guard(m_state->lock);
    m_state->lateness.Reset();
    m_state->busLateness.Reset();
}

void HostController::StallBus(LONGLONG duration)
{
    std::lock_guard guard(m_state->lock);
    if (m_state->wallClockDevice) {
        m_state->busStall = duration;
    }
}

EndpointCounters HostController::Counters(unsigned port, UCHAR endpointAddress) const
{
    std::lock_guard guard(m_state->lock);
    std::shared_ptr<Device> device = m_state->DeviceOn(port);
    if (device == nullptr) {
        return {};
    }
    auto it = device->endpoints.find(endpointAddress);
    return it != device->endpoints.end() ? it->second.counters : EndpointCounters{};
}

}  // namespace platform::usb
