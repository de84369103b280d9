// The faults the host side injects (late packets, a late DPC, a device
// pulled out mid-stream), and what drivers get wrong that the stack refuses:
// stale or foreign handles, URBs while the function is powered down.
#include "usb_test_support.h"

#include "lumo_descriptors.h"
#include "pnp.h"

#include <algorithm>

namespace usbtest {
namespace {

// The tests drive a simulated host controller in steps of microframes and milliseconds, inject a
// fault or make a driver mistake, and then check the statuses that come back. Each request has two
// results, the NTSTATUS of the IRP and the USBD_STATUS inside the URB, and most checks look at
// both. CapturePipe supplies the isochronous pipe that the streaming tests read from, and
// FrameNumber is a small request without data that shows whether a function accepts URBs at the
// moment. Time and PnP work move only when a test runs them, so what is sampled before a run call
// serves as the baseline for the checks after it.
class UsbFaultTest : public UsbBusTest {
protected:
    // Every call makes a new selection and so a new pipe handle. A handle from an earlier call is
    // refused from then on, so take the pipe once and keep it for as long as a stream uses it.
    USBD_PIPE_INFORMATION CapturePipe()
    {
        std::vector<USBD_PIPE_INFORMATION> pipes = SelectAlternate(Audio(), 2, 1);
        // EXPECT, because the ASSERT macros cannot be used in a function that returns a value. An
        // empty list falls through to a zeroed pipe on the next line.
        EXPECT_EQ(pipes.size(), 1u);
        return pipes.empty() ? USBD_PIPE_INFORMATION{} : pipes[0];
    }

    // Returns the IRP status and, if the caller passes a pointer, also hands out the status the
    // stack wrote into the URB header.
    NTSTATUS FrameNumber(PFUNCTION_EXTENSION function, USBD_STATUS* urbStatus = nullptr)
    {
        URB urb{};
        urb.UrbGetCurrentFrameNumber.Hdr.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
        urb.UrbGetCurrentFrameNumber.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
        NTSTATUS status = Sync(function, &urb);
        if (urbStatus != nullptr) {
            *urbStatus = urb.UrbHeader.Status;
        }
        return status;
    }
};

TEST_F(UsbFaultTest, LatePacketsAreNotTransferred)
{
    IsoStream capture(Audio()->LowerDevice, CapturePipe(), 4, 8);
    capture.Start();
    RunMs(3);
    const ULONGLONG dropped = device.Counters().audio.captureFramesDropped;
    // Packets that completed before the injection are left out of the search below.
    const size_t before = capture.statuses.size();
    hc->InjectLatePackets(port, sim::kCaptureEndpoint, 3);
    RunMs(3);
    capture.Stop(Clock());

    std::vector<size_t> late;
    for (size_t i = before; i < capture.statuses.size(); ++i) {
        if (capture.statuses[i] == USBD_STATUS_ISO_NOT_ACCESSED_LATE) {
            late.push_back(i);
            EXPECT_EQ(capture.lengths[i], 0u);
        }
    }
    // ASSERT, because the next line indexes late[0] and late[2].
    ASSERT_EQ(late.size(), 3u);
    // The indexes were collected in ascending order, so a distance of two between first and last
    // means three packets in a row, such as 24, 25 and 26.
    EXPECT_EQ(late[2], late[0] + 2);
    EXPECT_EQ(hc->Counters(port, sim::kCaptureEndpoint).latePackets, 3u);
    // What the device made for those microframes was never collected.
    EXPECT_GE(device.Counters().audio.captureFramesDropped, dropped + 3 * 5);
}

TEST_F(UsbFaultTest, HeldCompletionsArriveTogetherAndLateResubmissionsMissTheirFrames)
{
    IsoStream capture(Audio()->LowerDevice, CapturePipe(), 4, 8);
    capture.Start();
    RunMs(3);
    const size_t before = capture.completedAt.size();
    // A late DPC of six frames, longer than the four URBs in flight cover.
    const ULONGLONG release = hc->CurrentMicroframe() + 1 + 48;
    // Four URBs of 8 packets cover 32 microframes, so a hold of 48 outlasts them all. The hold
    // counts from the next microframe: if the current one is 100, the completions come out at 149.
    hc->HoldCompletions(port, sim::kCaptureEndpoint, 48);
    // 10 ms are 80 microframes, enough to pass the release and let the resubmitted URBs run.
    RunMs(10);
    capture.Stop(Clock());

    const auto first = capture.completedAt.begin() + static_cast<std::ptrdiff_t>(before);
    EXPECT_EQ(*first, release);
    // Exactly the four URBs that were in flight complete in the release microframe.
    EXPECT_EQ(std::count(first, capture.completedAt.end(), release), 4);
    EXPECT_TRUE(std::none_of(first, capture.completedAt.end(), [&](ULONGLONG at) { return at < release; }));
    // The driver sent its URBs again only on their late return: the frames they were due in had passed.
    EXPECT_GT(hc->Counters(port, sim::kCaptureEndpoint).latePackets, 0u);
}

TEST_F(UsbFaultTest, UnplugMidStreamFailsWhatIsPendingAndRefusesNewUrbs)
{
    const USBD_PIPE_INFORMATION capturePipe = CapturePipe();
    IsoStream capture(Audio()->LowerDevice, capturePipe, 10, 8);
    AsyncUrb midiRead(Midi()->LowerDevice, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), 512);
    BuildBulkUrb(midiRead, *FindPipe(Midi(), sim::kMidiInEndpoint), 512);
    capture.Start();
    ASSERT_EQ(midiRead.Submit(), STATUS_PENDING);
    RunMs(3);

    // Taken while the device is still plugged in. After the removal the two PDO pointers serve
    // only as keys into the PnP log.
    const PDEVICE_OBJECT audioPdo = AudioPdo();
    const PDEVICE_OBJECT midiPdo = MidiPdo();
    const PFUNCTION_EXTENSION audio = Audio();
    hc->UnplugAfter(port, 12);
    // The device is still there after the 12 microframes asked for and disappears in the one that
    // follows.
    RunMicroframes(12);
    EXPECT_TRUE(hc->IsPlugged(port));
    RunMicroframes(1);
    EXPECT_FALSE(hc->IsPlugged(port));

    // Every URB in flight came back at once, device gone.
    const size_t gone = static_cast<size_t>(
        std::count(capture.irpStatuses.begin(), capture.irpStatuses.end(), STATUS_DEVICE_NOT_CONNECTED));
    // Ten URBs were in flight and each failed once. A higher count would mean that the stream had
    // sent URBs again after the unplug.
    EXPECT_EQ(gone, 10u);
    EXPECT_EQ(capture.irpStatuses.back(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(capture.statuses.back(), USBD_STATUS_DEVICE_GONE);
    EXPECT_FALSE(midiRead.Pending());
    EXPECT_EQ(midiRead.Status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(midiRead.UrbStatus(), USBD_STATUS_DEVICE_GONE);

    // Until the PnP manager gets to it the functions are there, and refuse URBs.
    USBD_STATUS urbStatus;
    EXPECT_EQ(FrameNumber(audio, &urbStatus), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(urbStatus, USBD_STATUS_DEVICE_GONE);
    AsyncUrb refused(audio->LowerDevice, IsoUrbBytes(8), 8 * 1024);
    BuildIsoUrb(refused, capturePipe, std::vector<ULONG>(8));
    // An isochronous URB is accepted as pending even now, and the refusal arrives with its
    // completion one microframe later. The frame number request above got its error straight from
    // the call.
    EXPECT_EQ(refused.Submit(), STATUS_PENDING);
    RunMicroframes(1);
    EXPECT_EQ(refused.Status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(refused.UrbStatus(), USBD_STATUS_DEVICE_GONE);

    // The removal IRPs are sent from queued work, so the function devices exist up to this call.
    machine.Pnp().RunQueuedWork();
    for (PDEVICE_OBJECT pdo : {audioPdo, midiPdo}) {
        std::vector<UCHAR> seen;
        for (const auto& [device, minor] : PnpLog()) {
            // The log also holds the start and other minor codes for these PDOs, which do not
            // matter here.
            if (device == pdo && (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE)) {
                seen.push_back(minor);
            }
        }
        // Comparing whole vectors checks the order as well as the count: one surprise removal,
        // then one remove.
        EXPECT_EQ(seen, (std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
    }
    EXPECT_TRUE(hc->Node()->Children().empty());
}

TEST_F(UsbFaultTest, StaleAndForeignHandlesAreRefused)
{
    const USBD_PIPE_INFORMATION first = CapturePipe();
    const USBD_PIPE_INFORMATION second = CapturePipe();
    // If the handles were equal, the stale URB below would address the live pipe and prove
    // nothing.
    EXPECT_NE(first.PipeHandle, second.PipeHandle);

    // The first selection's handle died with it; an isochronous URB still pends.
    AsyncUrb stale(Audio()->LowerDevice, IsoUrbBytes(8), 8 * 1024);
    BuildIsoUrb(stale, first, std::vector<ULONG>(8));
    EXPECT_EQ(stale.Submit(), STATUS_PENDING);
    RunMicroframes(1);
    EXPECT_EQ(stale.Status(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale.UrbStatus(), USBD_STATUS_INVALID_PIPE_HANDLE);

    // The MIDI function's pipe is not the audio function's.
    URB urb{};
    UCHAR buffer[64];
    UsbBuildInterruptOrBulkTransferRequest(&urb, static_cast<USHORT>(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)),
                                           FindPipe(Midi(), sim::kMidiInEndpoint)->PipeHandle, buffer, nullptr,
                                           sizeof(buffer), USBD_TRANSFER_DIRECTION_IN, nullptr);
    // The handle is valid on the MIDI function, so this refusal shows that handles are checked
    // against the function that sends the URB.
    EXPECT_EQ(Sync(Audio(), &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);

    // Nor its configuration handle.
    std::vector<ULONGLONG> storage(GET_SELECT_INTERFACE_REQUEST_SIZE(1) / 8 + 1);
    // The storage is made of ULONGLONGs to give the URB its alignment. The division rounds down
    // and the added element makes up for it: 60 bytes give 7 + 1 elements, or 64 bytes.
    auto select = reinterpret_cast<PURB>(storage.data());
    UsbBuildSelectInterfaceRequest(select, GET_SELECT_INTERFACE_REQUEST_SIZE(1), Midi()->ConfigurationHandle, 2, 1);
    EXPECT_EQ(Sync(Audio(), select), STATUS_INVALID_PARAMETER);
    // A foreign configuration handle is reported with the same URB status as a bad pipe handle.
    EXPECT_EQ(select->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

// Hands the final status back through Context, which must point to an NTSTATUS that outlives the
// power request.
VOID PowerDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
               PIO_STATUS_BLOCK IoStatus)
{
    *static_cast<NTSTATUS*>(Context) = IoStatus->Status;
}

TEST_F(UsbFaultTest, FunctionInD3RefusesUrbsUntilBackInD0)
{
    // Requests the power state and runs the queued work until PowerDone has written the result.
    // The result starts as STATUS_PENDING, so a callback that never ran fails the last check. The
    // callback writes to a local variable, so it has to run before the lambda returns.
    auto setPower = [this](DEVICE_POWER_STATE state) {
        NTSTATUS result = STATUS_PENDING;
        POWER_STATE power;
        power.DeviceState = state;
        EXPECT_EQ(PoRequestPowerIrp(AudioPdo(), IRP_MN_SET_POWER, power, PowerDone, &result, nullptr),
                  STATUS_PENDING);
        machine.Pnp().RunQueuedWork();
        EXPECT_EQ(result, STATUS_SUCCESS);
    };
    // Shows that the request works in D0, so that the failure below can be put down to the power
    // state.
    EXPECT_EQ(FrameNumber(Audio()), STATUS_SUCCESS);

    setPower(PowerDeviceD3);
    USBD_STATUS urbStatus;
    EXPECT_EQ(FrameNumber(Audio(), &urbStatus), STATUS_DEVICE_POWERED_OFF);
    EXPECT_EQ(urbStatus, USBD_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(FrameNumber(Midi()), STATUS_SUCCESS);  // the other function is still in D0

    setPower(PowerDeviceD0);
    EXPECT_EQ(FrameNumber(Audio()), STATUS_SUCCESS);
}

}  // namespace
}  // namespace usbtest
