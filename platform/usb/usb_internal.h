// The USB stack's private state, shared by the host controller (ports, bus
// time, completions), the schedule (what runs in a microframe), the URB
// dispatcher and the hub driver. Nothing outside platform/usb includes it.
//
// Locking: HostController::State::lock guards everything here. It is never
// held while a driver routine runs (completion, cancel, PnP); the device
// model is called with it held. With the device on the wall clock the bus
// thread takes it once a microframe; whoever holds it must not block, page
// in memory or log.
#pragma once

#include <usbdlib.h>

#include "clock.h"
#include "host_controller.h"
#include "kernel.h"
#include "usbmon_capture.h"

#include <condition_variable>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform::usb {

inline constexpr LONGLONG kMicroframeTime = 1250;  // 125 us in 100-ns units
inline constexpr ULONG kMicroframesPerFrame = 8;
inline constexpr ULONG kMaxIsoPackets = 1024;
// A high-speed microframe carries at most 13 bulk packets of 512 bytes.
inline constexpr ULONG kBulkPacketsPerMicroframe = 13;
// Consecutive transaction errors after which a bulk transfer fails (the
// controller's error counter).
inline constexpr ULONG kBulkErrorLimit = 3;
// An ASAP transfer on an idle pipe starts this many frames after the current one.
inline constexpr ULONG kIdleAsapDelayFrames = 2;

inline constexpr ULONG kHubTag = MakeTag("UsbH");

// --- Configuration descriptors (configuration.cpp) ----------------------------

struct EndpointDescription {
    UCHAR address = 0;
    UCHAR attributes = 0;
    USHORT maxPacketField = 0;  // wMaxPacketSize as the descriptor has it
    UCHAR interval = 0;
};

struct AlternateSetting {
    UCHAR number = 0;
    UCHAR alternate = 0;
    UCHAR interfaceClass = 0;
    UCHAR interfaceSubClass = 0;
    UCHAR interfaceProtocol = 0;
    std::vector<EndpointDescription> endpoints;
};

// One function of a composite device: the interfaces an association
// descriptor groups, or a single interface that none groups.
struct FunctionDescription {
    UCHAR firstInterface = 0;
    std::vector<UCHAR> interfaces;
    UCHAR functionClass = 0;
    UCHAR functionSubClass = 0;
    UCHAR functionProtocol = 0;
    UCHAR stringIndex = 0;  // iFunction, or iInterface of a lone interface
};

struct Configuration {
    UCHAR value = 0;
    std::vector<AlternateSetting> settings;
    std::vector<FunctionDescription> functions;

    const AlternateSetting* Find(UCHAR number, UCHAR alternate) const;
};

// Reads what the device answered, bounded by the bytes actually there (not
// wTotalLength): a descriptor that is too short or runs past the end ends it.
Configuration ParseConfiguration(std::span<const UCHAR> bytes);

// The configuration descriptor as one function sees it: the header, the
// function's association descriptor and interfaces with everything that
// follows them, bNumInterfaces and wTotalLength set to match. A header whose
// wTotalLength is below 9 keeps its value (a device fault passes through).
std::vector<UCHAR> FunctionView(std::span<const UCHAR> configuration, const FunctionDescription& function);

// --- Bus objects --------------------------------------------------------------

struct Device;
struct Function;
struct Pipe;
struct Transfer;

// Host-side state of one endpoint address of a plugged device; it outlives
// the pipes opened on the endpoint.
struct EndpointState {
    EndpointCounters counters;
    ULONG latePackets = 0;
    ULONGLONG holdUntil = 0;  // completions due before this microframe wait for it
};

// Real time with the device on the wall clock: how much later than its time
// the bus finished each of a pipe's recent transfers (the bus's lag then),
// oldest first. The host heard of each completion that much later than it
// would from hardware, so the URB it sends in answer may come that much
// later too: an isochronous submission takes the oldest entry and is judged
// as if it had come that much earlier, and the bus, reaching a microframe for
// which the pipe has no URB yet, waits for one as long as the oldest entry
// allows. A host that answers late on its own is charged as on hardware.
class HostCredits {
public:
    void Push(LONGLONG lag)
    {
        if (m_count == m_lag.size()) {
            Pop();
        }
        m_lag[(m_first + m_count++) % m_lag.size()] = lag;
    }
    // 0 when there is none.
    LONGLONG Pop()
    {
        if (m_count == 0) {
            return 0;
        }
        const LONGLONG lag = m_lag[m_first];
        m_first = (m_first + 1) % m_lag.size();
        --m_count;
        return lag;
    }
    bool Empty() const { return m_count == 0; }
    LONGLONG Front() const { return m_count != 0 ? m_lag[m_first] : 0; }
    void Clear() { m_count = 0; }

private:
    std::array<LONGLONG, 32> m_lag{};
    size_t m_first = 0;
    size_t m_count = 0;
};

struct Pipe {
    PVOID handle = nullptr;
    EndpointDescription endpoint;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    ULONG maximumPacketSize = 0;  // bytes per microframe, additional transactions included
    ULONG period = 1;             // microframes between packets (isochronous and interrupt)
    Device* device = nullptr;
    bool open = true;
    bool halted = false;
    std::deque<Transfer*> queue;  // isochronous: by start microframe; others: in order
    ULONGLONG nextAsap = 0;       // the microframe after the last scheduled packet
    HostCredits credits;          // isochronous, with the device on the wall clock

    bool IsIn() const { return (endpoint.address & USB_ENDPOINT_DIRECTION_MASK) != 0; }
};

enum class TransferKind : UCHAR { Isochronous, Bulk, Control, Immediate };

// One URB the stack holds. Lives from submission until its IRP completes.
struct Transfer {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    std::shared_ptr<Function> function;
    std::shared_ptr<Pipe> pipe;  // isochronous and bulk
    TransferKind kind = TransferKind::Immediate;
    ULONGLONG eligible = 0;      // the first microframe that may run it

    // Cancellation: see HostController::State::Deliver.
    bool cancelRequested = false;
    bool cancelRoutineTaken = false;
    bool cancelRoutineRan = false;

    bool finished = false;
    USBD_STATUS usbdStatus = USBD_STATUS_PENDING;
    NTSTATUS status = STATUS_PENDING;
    ULONGLONG holdUntil = 0;
    // Real time: when the bus finished it (interrupt time: its microframe's
    // time, plus the bus's lag when the device keeps the wall clock), for the
    // record of how late its completion came; -1 for none.
    LONGLONG finishedAt = -1;

    PUCHAR buffer = nullptr;
    ULONG length = 0;

    // Isochronous: packet i runs in microframe start + i * period.
    ULONGLONG start = 0;
    ULONG period = 1;
    ULONG packets = 0;
    ULONG nextPacket = 0;

    // Bulk and interrupt.
    ULONG done = 0;
    ULONG errors = 0;

    // Its submission is in the capture, so its completion goes there too.
    bool captured = false;

    // Control: runs in the control phase of a microframe with the device at
    // hand; sets the outcome, or leaves `finished` false to be tried again.
    std::function<void(Transfer&, UsbDeviceModel&)> job;
};

struct Device {
    unsigned port = 0;
    UsbDeviceModel* model = nullptr;  // NULL once unplugged
    Speed speed = Speed::High;
    bool enumerated = false;
    UCHAR address = 0;
    USB_DEVICE_DESCRIPTOR descriptor{};
    std::vector<UCHAR> configurationBytes;  // as the device answered at enumeration
    Configuration configuration;
    std::u16string serialNumber;
    std::u16string product;
    std::map<UCHAR, std::u16string> functionStrings;  // by string index

    UCHAR configurationValue = 0;         // set on the device; 0: not configured
    std::map<UCHAR, UCHAR> alternate;     // interface number -> setting on the device
    std::vector<Function*> functions;     // owned by the PDOs
    std::deque<Transfer*> control;        // in submission order
    std::vector<std::shared_ptr<Pipe>> pipes;  // open
    std::map<UCHAR, EndpointState> endpoints;
    std::optional<ULONGLONG> unplugAt;

    bool Gone() const { return model == nullptr; }
    EndpointState& Endpoint(UCHAR address) { return endpoints[address]; }
};

struct SelectedInterface {
    PVOID handle = nullptr;
    std::vector<std::shared_ptr<Pipe>> pipes;
};

struct Function {
    std::shared_ptr<Device> device;
    FunctionDescription description;
    PDEVICE_OBJECT pdo = nullptr;
    bool reported = true;  // the hub lists it in its bus relations
    DEVICE_POWER_STATE powerState = PowerDeviceD0;
    PVOID configurationHandle = nullptr;
    std::map<UCHAR, SelectedInterface> selected;

    bool Owns(UCHAR interfaceNumber) const;
    std::shared_ptr<Pipe> FindPipe(PVOID handle) const;
};

// The device extension of the hub's FDO and of its PDOs.
struct HubExtension {
    ULONG signature;
    HostController::State* state;  // NULL once the host controller is gone
    PDEVICE_OBJECT lower;          // FDO: the device below it
};

inline constexpr ULONG kFdoSignature = MakeTag("HubF");
inline constexpr ULONG kPdoSignature = MakeTag("HubP");

inline HubExtension* ExtensionOf(PDEVICE_OBJECT device)
{
    return static_cast<HubExtension*>(device->DeviceExtension);
}

NTSTATUS NtStatusFromUsbd(USBD_STATUS status);
USBD_STATUS UsbdStatusFromHandshake(Handshake handshake);

// --- The host controller's state -------------------------------------------

using realtime::LatenessRecord;

struct HostController::State {
    explicit State(const HostControllerOptions& options);
    ~State();

    Kernel* kernel = nullptr;
    mutable std::mutex lock;

    std::vector<std::shared_ptr<Device>> ports;  // index port - 1
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT busPdo = nullptr;  // the host-controller PDO under the hub's FDO
    PDRIVER_OBJECT hubDriver = nullptr;
    DeviceNode* node = nullptr;
    std::unordered_map<PDEVICE_OBJECT, std::shared_ptr<Function>> pdos;
    UCHAR nextAddress = 1;
    ULONGLONG handleSerial = 0;

    std::unordered_map<PIRP, std::unique_ptr<Transfer>> transfers;
    std::unordered_set<PURB> pendingUrbs;
    std::vector<Transfer*> cancelled;  // cancel requested, to finish at the next microframe
    std::vector<Transfer*> deferred;   // finished, to complete at the next microframe
    std::vector<Transfer*> held;       // finished, completion held back (late DPC)

    bool ticking = false;
    bool stopping = false;     // the host controller is going: no more ticks
    bool tickRunning = false;  // a tick is between taking the lock and its last completion
    bool tickQueued = false;   // a tick is scheduled and has not yet taken the lock
    std::condition_variable tickIdle;
    Clock::EventId tickEvent = 0;
    ULONGLONG nextMicroframe = 0;  // the first microframe not yet run, while ticking
    // Real time: the bus keeps the wall clock's time whatever the thread that
    // runs the ticks does. A tick that runs late still runs its microframe,
    // but a transfer submitted meanwhile gets only microframes still ahead of
    // the wall clock; the packets it would have had are missed, as on a real
    // bus. Virtual time keeps the ticks' own count.
    bool realTime = false;
    // Real time with the device on the wall clock (deviceKeepsWallClock).
    bool wallClockDevice = false;
    // Real time: how late isochronous completions ran after the microframe
    // that finished them, and how late the bus itself ran its microframes.
    LatenessRecord lateness;
    LatenessRecord busLateness;

    // The device on the wall clock: the bus (the hardware) and the
    // completions (the host controller's DPC) run on threads of their own.
    // The bus thread hands finished transfers over in `completions`; the
    // completion thread takes them all at once.
    std::thread busThread;
    std::thread completionThread;
    std::condition_variable busWake;         // work for an idle bus, or stopping
    std::condition_variable completionWake;  // completions or a bus change to report
    std::vector<Transfer*> completions;
    bool busChangeOwed = false;
    bool completionsStopping = false;  // set once the bus thread is gone
    std::vector<Transfer*> microframeDone;   // the bus thread's, kept to reuse its room
    realtime::Scheduling creator;  // the scheduling of the thread that made the host controller
    // The bus thread: how late it runs the microframe at hand (0 on a
    // host-paced bus); whether it waits for a URB the host may still send in
    // time (see HostCredits), which a submission then wakes it from; a
    // hold-up it is asked to take (StallBus).
    LONGLONG busLag = 0;
    bool awaitingHost = false;
    bool hostAnswered = false;
    LONGLONG busStall = 0;

    // Set at construction when the bus is recorded; NULL otherwise.
    std::unique_ptr<UsbmonCapture> capture;
    ULONGLONG captureSerial = 0;  // ids of the control transfers the hub makes itself

    // host_controller.cpp
    // The first microframe the bus has not passed: on the wall clock, for a
    // submission judged `credit` earlier (see HostCredits).
    ULONGLONG FirstOpenMicroframe(LONGLONG credit = 0) const;
    // The bus thread: the time until which it waits for the host before it
    // runs `microframe` (see HostCredits); 0 when it need not wait.
    LONGLONG AwaitHostUntil(ULONGLONG microframe) const;
    ULONGLONG CurrentMicroframe() const { return FirstOpenMicroframe() - 1; }
    ULONG CurrentFrame() const { return static_cast<ULONG>(CurrentMicroframe() / kMicroframesPerFrame); }
    PVOID NewHandle();
    void EnsureTicking();
    void Tick();
    // Runs one microframe on the bus; lock held. True when a device left.
    bool RunMicroframe(ULONGLONG microframe, std::vector<Transfer*>& done);
    void BusLoop();
    void CompletionLoop();
    void StopThreads(std::unique_lock<std::mutex>& guard);
    bool NeedsTicks() const;
    // Takes a finished transfer off the bus: to `done`, or held back.
    void Finish(Transfer& transfer, ULONGLONG microframe, std::vector<Transfer*>& done);
    // Completes the IRPs (no lock held); the lateness of those that carry
    // `finishedAt` goes into the record.
    void Deliver(const std::vector<Transfer*>& done);
    void Detach(Device& device, std::vector<Transfer*>& done);
    void RemoveFromQueues(Transfer& transfer);
    void ReportBusChange();
    std::shared_ptr<Device> DeviceOn(unsigned port) const;

    // schedule.cpp
    bool ScheduleIsochronous(Transfer& transfer, bool asap, ULONG startFrame);
    void RunIsochronous(Device& device, Pipe& pipe, ULONGLONG microframe, std::vector<Transfer*>& done);
    void RunBulk(Device& device, Pipe& pipe, ULONGLONG microframe, std::vector<Transfer*>& done);
    void RunControl(Device& device, ULONGLONG microframe, std::vector<Transfer*>& done);
    void FinishCancelled(Transfer& transfer, USBD_STATUS packetStatus);

    // configuration.cpp: pipes of a selected interface
    std::vector<std::shared_ptr<Pipe>> OpenPipes(Device& device, const AlternateSetting& setting);
    void ClosePipes(Function& function, UCHAR interfaceNumber);
    void CloseAllPipes(Function& function);

    // urb_dispatch.cpp
    NTSTATUS SubmitUrb(const std::shared_ptr<Function>& function, PIRP irp);

    // hub_driver.cpp
    void CreatePdos(const std::shared_ptr<Device>& device);

    // bus_capture.cpp: isochronous, bulk and interrupt URBs as usbmon
    // events. Submission with the lock held; completion just before the IRP
    // completes.
    void CaptureSubmission(Transfer& transfer);
    void CaptureCompletion(const Transfer& transfer);
};

// The device as a capture sees it: each control transfer is recorded when
// the bus carries it (a NAKed attempt leaves no trace), the rest passes
// through. The USB stack turns some URBs into several control transfers or
// none (SELECT_CONFIGURATION, a function's view of the configuration), so
// the capture shows the transfers on the bus. They carry the URB's id, or,
// for the hub's own (enumeration), a new id each.
class CapturedDevice final : public UsbDeviceModel {
public:
    CapturedDevice(HostController::State& state, Device& device, UsbDeviceModel& model, PURB urb = nullptr)
        : m_state(state), m_device(device), m_model(model), m_urb(urb)
    {
    }

    Speed GetSpeed() const override { return m_model.GetSpeed(); }
    void BusReset() override { m_model.BusReset(); }
    void Microframe(std::uint64_t busMicroframe) override { m_model.Microframe(busMicroframe); }
    TransferResult Control(const SetupPacket& setup, std::span<std::uint8_t> data) override;
    TransferResult IsoIn(std::uint8_t endpoint, std::span<std::uint8_t> packet) override
    {
        return m_model.IsoIn(endpoint, packet);
    }
    TransferResult IsoOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet) override
    {
        return m_model.IsoOut(endpoint, packet);
    }
    TransferResult BulkIn(std::uint8_t endpoint, std::span<std::uint8_t> packet) override
    {
        return m_model.BulkIn(endpoint, packet);
    }
    TransferResult BulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet) override
    {
        return m_model.BulkOut(endpoint, packet);
    }

private:
    HostController::State& m_state;
    Device& m_device;
    UsbDeviceModel& m_model;
    PURB m_urb;
};

// Resets the device, gives it `address` and reads its descriptors, all
// through `model` (the device's own, or a CapturedDevice around it).
void EnumerateDevice(Device& device, UsbDeviceModel& model, UCHAR address);

}  // namespace platform::usb
