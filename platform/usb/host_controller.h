// The emulated USB host controller, its root hub and the bus driver above it.
//
// One HostController per kernel. Constructing it registers the platform's hub
// driver (service "usbhub") with the PnP manager and adds the root-enumerated
// host-controller device ROOT\USBHC, whose stack the hub driver builds.
// Plugging a device into a port enumerates it (device and configuration
// descriptors read through the model's Control) and reports one PDO per
// function of the composite device ("USB\VID_v&PID_p&MI_nn"); the PnP manager
// binds function drivers to them by hardware id like any other device. A
// function driver sees its function only: GET_DESCRIPTOR(configuration)
// answers that function's interfaces, SELECT_CONFIGURATION selects them.
//
// The bus runs in 125 us microframes, eight to a 1 ms frame, while anything
// is plugged in or a completion is owed. Each microframe: the device's
// Microframe(), then the isochronous schedule, then bulk and interrupt
// transfers, then control transfers. URBs complete at DISPATCH_LEVEL.
//
// In virtual time, and in real time with a host-paced bus, the kernel's clock
// runs each microframe as an event and the URBs complete right after it on
// the thread that moves the clock (the ticker in real time): a late ticker
// holds the bus back with it, so nothing the host sends is ever late.
//
// In real time with HostControllerOptions::deviceKeepsWallClock the device
// keeps the wall clock's time, as hardware does. Two threads of the host
// controller's own split what the ticker did: the bus thread is the hardware
// (it runs each microframe at its time on the wall clock and does nothing
// else), the completion thread is the host controller's DPC (it completes
// the URBs the bus finished, and the drivers' completion routines run on it).
// An isochronous URB submitted late, by a late completion or a late driver,
// is scheduled from the first microframe still ahead of the bus on: packets
// whose time passed before their URB came are missed
// (USBD_STATUS_ISO_NOT_ACCESSED_LATE), so the device underruns on playback and
// the packet is lost on capture. How late the completions ran after the bus
// finished their transfers is recorded (Lateness()), and so is how late the
// bus thread itself ran its microframes (BusLateness()): when the bus thread
// is held up (the operating system woke it late) it catches up microframe by
// microframe, which hardware never needs to, and that record says so rather
// than letting the bus stretch time. Completions that a late bus finished
// reach the host late through no fault of its own, so the URB the host sends
// in answer is judged against when the host heard of the completion, and the
// bus waits for it that long (see HostCredits in usb_internal.h): a late bus
// alone costs no packet, a late host does. Both threads run above every
// normal thread where the machine allows it (SCHED_FIFO), the bus one step
// above the completions, and above the real-time priority of the thread that
// made the host controller if it has one (see realtime.h).
//
// With HostControllerOptions::capturePath the bus is recorded: each control
// transfer as the bus carries it, each isochronous, bulk and interrupt URB
// at its submission and its completion, timed by the kernel's clock.
//
// Unplug fails every pending URB with STATUS_DEVICE_NOT_CONNECTED /
// USBD_STATUS_DEVICE_GONE, refuses new ones, and reports the PDOs gone, so the
// PnP manager runs surprise removal; a PDO is deleted once its REMOVE arrives.
#pragma once

#include <wdm.h>

#include "realtime.h"
#include "usb_device_model.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace platform {
class DeviceNode;
}

namespace platform::usb {

// What the machine's INF table says about the host controller: its hardware
// id binds the hub driver.
inline constexpr char16_t kHostControllerName[] = u"USBHC";
inline constexpr char16_t kHostControllerHardwareId[] = u"ROOT\\USBHC";
inline constexpr char16_t kHubServiceName[] = u"usbhub";

// The hub driver's image. The host controller registers the binding itself;
// the entry point is public so that a test can see what is loaded.
DRIVER_INITIALIZE HubDriverEntry;

struct HostControllerOptions {
    unsigned portCount = 4;
    // Records every transfer on the bus into this file, a pcap capture in
    // Linux's usbmon format that Wireshark reads (see usbmon_capture.h).
    // Empty: no capture.
    std::filesystem::path capturePath;
    // Real time only: the device keeps the wall clock's time on a bus thread
    // of its own, and the completions run on another (see above). Off: the
    // bus is paced by the kernel's ticker and waits for a late host.
    bool deviceKeepsWallClock = true;
};

// What the host controller saw on one endpoint of a plugged device.
struct EndpointCounters {
    ULONGLONG transactions = 0;  // packets put on the wire (any outcome)
    ULONGLONG errors = 0;        // transactions that failed on the wire
    ULONGLONG naks = 0;
    ULONGLONG latePackets = 0;   // isochronous packets not transferred because they were late
    ULONGLONG completions = 0;   // URBs completed on the pipe
};

// How late something ran in real time: the host's completions of
// isochronous transfers (from the moment the bus finished a transfer to the
// call of its completion routine) or the bus's microframes (from a
// microframe's time to the moment the bus thread got to it, before any wait
// for the host). Empty in virtual time,
// where nothing is late.
using LatenessFigures = realtime::LatenessFigures;

class HostController {
public:
    // Needs a running kernel (Kernel::Current()) at PASSIVE_LEVEL.
    explicit HostController(const HostControllerOptions& options = {});
    // Unplugs every device, removes the host-controller device and stops the
    // bus. Must run before the kernel goes.
    ~HostController();

    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // The kernel's host controller, or NULL.
    static HostController* Current() noexcept;

    // Plugs `device` into the first free port (1-based) and returns the port,
    // or 0 when every port is taken. Enumeration runs at once; at
    // PASSIVE_LEVEL the PnP manager's queued work (building the function
    // stacks) runs before this returns. The device must stay alive until it
    // is unplugged.
    unsigned Plug(UsbDeviceModel& device);
    bool PlugInto(unsigned port, UsbDeviceModel& device);
    // Pulls the device out now. At PASSIVE_LEVEL the PnP manager's queued
    // work (surprise removal) runs before this returns.
    void Unplug(unsigned port);
    // Pulls the device out at the start of the microframe `microframes` from
    // now, in the middle of whatever the bus is doing. The PnP work it queues
    // runs at the PnP manager's next RunQueuedWork().
    void UnplugAfter(unsigned port, ULONG microframes);
    bool IsPlugged(unsigned port) const;
    // False when the device on the port failed enumeration (it got no PDOs).
    bool IsEnumerated(unsigned port) const;

    // The bus microframe being run or last run, and its 1 ms frame (the
    // number URB_FUNCTION_GET_CURRENT_FRAME_NUMBER answers).
    ULONGLONG CurrentMicroframe() const;
    ULONG CurrentFrameNumber() const;

    // The function PDOs of the device on the port, in interface order.
    std::vector<PDEVICE_OBJECT> FunctionPdos(unsigned port) const;
    // The host-controller device node (ROOT\USBHC\0000).
    DeviceNode* Node() const;

    // Host-side faults, for tests. Endpoints are named by address on the
    // device in `port`, and the fault holds until it is used up or the pipe
    // is closed.
    //
    // The next `count` isochronous packets of the endpoint are late: not
    // transferred, status USBD_STATUS_ISO_NOT_ACCESSED_LATE.
    void InjectLatePackets(unsigned port, UCHAR endpointAddress, ULONG count);
    // A late DPC: completions of the endpoint's URBs due in the next
    // `microframes` microframes are held back and delivered together then.
    void HoldCompletions(unsigned port, UCHAR endpointAddress, ULONG microframes);

    // A late wake-up of the bus thread, as a loaded machine gives it: with the
    // device on the wall clock the bus is held up `duration` (100-ns units)
    // before its next microframe, then catches up. Otherwise nothing.
    void StallBus(LONGLONG duration);

    EndpointCounters Counters(unsigned port, UCHAR endpointAddress) const;

    // How late the completions ran, and the bus thread (empty unless the
    // device keeps the wall clock). ResetLateness clears both records.
    LatenessFigures Lateness() const;
    LatenessFigures BusLateness() const;
    void ResetLateness();

    struct State;
    State& Internal() noexcept { return *m_state; }

private:
    std::unique_ptr<State> m_state;
};

}  // namespace platform::usb
