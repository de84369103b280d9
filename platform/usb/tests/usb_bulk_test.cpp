// Bulk transfers through the host controller, as the MIDI driver uses them:
// SysEx both ways split across bulk packets, NAK back-pressure, a halted
// endpoint and its reset, cancel and abort.
#include "usb_test_support.h"

#include "lumo_descriptors.h"
#include "usb_midi.h"

#include <numeric>

namespace usbtest {
namespace {

// Sends bulk and pipe URBs to the MIDI function of a simulated device and checks statuses, lengths
// and counters. Transfer and PipeRequest build a URB, wait for it through Sync and return the
// outcome; tests that need a request to stay pending use AsyncUrb and move time on themselves with
// RunMs or RunMicroframes. SysEx makes the messages, and EventPackets and MidiBytes convert
// between MIDI bytes and four-byte event packets. Expected lengths follow from that: each packet
// carries up to three MIDI bytes.
class UsbBulkTest : public UsbBusTest {
protected:
    // Static because it is called in the constructor's initializer list, before the base class
    // exists.
    static sim::LumoDeviceConfig Config()
    {
        sim::LumoDeviceConfig config;
        config.midi.pacing = sim::MidiPacing::Instant;
        return config;
    }
    UsbBulkTest() : UsbBusTest(Config()) {}

    // FindPipe's result is dereferenced unchecked, so the address must be an endpoint of the MIDI
    // function's current configuration.
    const USBD_PIPE_INFORMATION& Pipe(UCHAR address) { return *FindPipe(Midi(), address); }

    // A bulk transfer sent and waited for; the bytes that came back (IN).
    std::vector<UCHAR> Transfer(UCHAR address, std::vector<UCHAR> data, NTSTATUS* status = nullptr,
                                USBD_STATUS* urbStatus = nullptr)
    {
        // The URB points into data, and both live in this frame; that holds because the call waits
        // for completion before it returns.
        URB urb{};
        UsbBuildInterruptOrBulkTransferRequest(
            &urb, static_cast<USHORT>(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)), Pipe(address).PipeHandle,
            data.data(), nullptr, static_cast<ULONG>(data.size()),
            USB_ENDPOINT_DIRECTION_IN(address) ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, nullptr);
        NTSTATUS result = Sync(Midi(), &urb);
        if (status != nullptr) {
            *status = result;
        }
        if (urbStatus != nullptr) {
            *urbStatus = urb.UrbHeader.Status;
        }
        // The length field is the requested size on the way in and the transferred size
        // afterwards, so a 1024-byte read that ends early shrinks to what arrived.
        data.resize(urb.UrbBulkOrInterruptTransfer.TransferBufferLength);
        return data;
    }

    NTSTATUS PipeRequest(USHORT function, UCHAR address)
    {
        // The reset and abort requests differ only in the function code; both need just the header
        // and the pipe handle.
        URB urb{};
        urb.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
        urb.UrbPipeRequest.Hdr.Function = function;
        urb.UrbPipeRequest.PipeHandle = Pipe(address).PipeHandle;
        return Sync(Midi(), &urb);
    }
};

// USB-MIDI event packets of one cable for a byte stream.
std::vector<UCHAR> EventPackets(std::uint8_t cable, const std::vector<UCHAR>& bytes)
{
    sim::MidiPacketEncoder encoder(cable);
    std::vector<UCHAR> packets;
    for (UCHAR byte : bytes) {
        // Put yields a packet only for a byte that completes one, so 600 bytes of SysEx give 200
        // packets.
        if (auto packet = encoder.Put(byte)) {
            packets.insert(packets.end(), packet->begin(), packet->end());
        }
    }
    return packets;
}

// The MIDI bytes a stream of event packets carries on one cable.
std::vector<UCHAR> MidiBytes(std::uint8_t cable, const std::vector<UCHAR>& packets)
{
    std::vector<UCHAR> bytes;
    // The bound ignores an incomplete packet at the end. Byte 0 holds the cable in its high nibble
    // and the code index in its low one, which tells how many of the next three bytes are MIDI:
    // 0x27 means cable 2 and three bytes.
    for (size_t i = 0; i + 4 <= packets.size(); i += 4) {
        if ((packets[i] >> 4) == cable) {
            const unsigned count = sim::MidiBytesOfCin(packets[i] & 0x0F);
            bytes.insert(bytes.end(), packets.begin() + static_cast<std::ptrdiff_t>(i + 1),
                         packets.begin() + static_cast<std::ptrdiff_t>(i + 1 + count));
        }
    }
    return bytes;
}

// Needs a length of at least 2, for the F0 and the F7. The bytes between are masked to 7 bits
// because a set top bit would make them MIDI status bytes.
std::vector<UCHAR> SysEx(size_t length, UCHAR seed)
{
    std::vector<UCHAR> message(length);
    message.front() = 0xF0;
    for (size_t i = 1; i + 1 < length; ++i) {
        message[i] = static_cast<UCHAR>((seed + i) & 0x7F);
    }
    message.back() = 0xF7;
    return message;
}

TEST_F(UsbBulkTest, SysExTravelsBothWaysSplitAcrossBulkPackets)
{
    EXPECT_EQ(Pipe(sim::kMidiOutEndpoint).PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(Pipe(sim::kMidiOutEndpoint).MaximumPacketSize, sim::kBulkMaxPacket);

    std::vector<std::vector<UCHAR>> toFirmware;
    device.SetFirmwareHook([&](std::span<const std::uint8_t> message) {
        toFirmware.emplace_back(message.begin(), message.end());
    });

    // 600 bytes of SysEx: 200 event packets, 800 bytes, two bulk packets.
    const std::vector<UCHAR> request = SysEx(600, 1);
    const std::vector<UCHAR> out = EventPackets(sim::kControlCable, request);
    ASSERT_EQ(out.size(), 800u);
    NTSTATUS status;
    EXPECT_EQ(Transfer(sim::kMidiOutEndpoint, out, &status).size(), out.size());
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(hc->Counters(port, sim::kMidiOutEndpoint).transactions, 2u);
    // The firmware gets one whole message although it crossed the bus in two transactions, of 512
    // and 288 bytes.
    ASSERT_EQ(toFirmware.size(), 1u);
    EXPECT_EQ(toFirmware[0], request);

    // 700 bytes back: 234 event packets in 512 bytes, then a short packet that ends the transfer.
    const std::vector<UCHAR> reply = SysEx(700, 9);
    device.SendFromFirmware(reply);
    const std::vector<UCHAR> in = Transfer(sim::kMidiInEndpoint, std::vector<UCHAR>(1024), &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // 700 bytes fill 233 packets and leave one byte, the F7, for another: 936 bytes in all, sent
    // as 512 and 424.
    EXPECT_EQ(in.size(), 234u * 4);
    EXPECT_EQ(MidiBytes(sim::kControlCable, in), reply);
}

TEST_F(UsbBulkTest, InTransferWaitsForDataAndEndsOnAShortPacketOrAFullBuffer)
{
    AsyncUrb read(Midi()->LowerDevice, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), 512);
    BuildBulkUrb(read, Pipe(sim::kMidiInEndpoint), 512);
    ASSERT_EQ(read.Submit(), STATUS_PENDING);
    RunMs(5);
    EXPECT_TRUE(read.Pending());  // NAKed every microframe: nothing to send

    // 200 bytes of SysEx: 67 packets, 268 bytes; a 512-byte read takes them in one short packet.
    device.SendFromFirmware(SysEx(200, 3));
    RunMicroframes(2);
    ASSERT_FALSE(read.Pending());
    EXPECT_EQ(read.Status(), STATUS_SUCCESS);
    EXPECT_EQ(read.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 268u);
    // Five milliseconds are 40 microframes, so more than 30 NAKs shows that the endpoint was
    // polled nearly throughout.
    EXPECT_GT(hc->Counters(port, sim::kMidiInEndpoint).naks, 30u);

    // 936 bytes waiting: a 512-byte buffer fills with one whole packet, the next read gets the rest.
    device.SendFromFirmware(SysEx(700, 3));
    EXPECT_EQ(Transfer(sim::kMidiInEndpoint, std::vector<UCHAR>(512)).size(), 512u);
    EXPECT_EQ(Transfer(sim::kMidiInEndpoint, std::vector<UCHAR>(512)).size(), 424u);
}

TEST_F(UsbBulkTest, OutTransferWaitsWhileTheDeviceNaks)
{
    // Counted in microframes: 40 are 5 ms, well inside the 10 ms run below.
    device.NakBulkFor(sim::kMidiOutEndpoint, 40);
    const ULONGLONG before = hc->CurrentMicroframe();
    AsyncUrb write(Midi()->LowerDevice, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), 8);
    // Two three-byte messages make two event packets, just the 8 bytes that the buffer holds.
    const std::vector<UCHAR> noteOn = EventPackets(0, {0x90, 60, 100, 0x80, 60, 0});
    std::copy(noteOn.begin(), noteOn.end(), write.Data());
    BuildBulkUrb(write, Pipe(sim::kMidiOutEndpoint), static_cast<ULONG>(noteOn.size()));
    ASSERT_EQ(write.Submit(), STATUS_PENDING);
    RunMs(10);
    ASSERT_FALSE(write.Pending());
    EXPECT_EQ(write.Status(), STATUS_SUCCESS);
    EXPECT_GE(write.CompletedAt(), before + 40);
    EXPECT_GE(hc->Counters(port, sim::kMidiOutEndpoint).naks, 39u);
    // This counts event packets, not bulk packets: the 8 bytes fit in one bulk packet.
    EXPECT_EQ(device.Counters().midi.outPackets, 2u);
}

TEST_F(UsbBulkTest, HaltedEndpointStallsUntilThePipeIsReset)
{
    device.HaltEndpoint(sim::kMidiInEndpoint);
    device.SendFromFirmware(SysEx(20, 5));
    NTSTATUS status;
    USBD_STATUS urbStatus;
    Transfer(sim::kMidiInEndpoint, std::vector<UCHAR>(512), &status, &urbStatus);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urbStatus, USBD_STATUS_STALL_PID);

    // The host keeps the pipe halted: the next transfer waits...
    AsyncUrb read(Midi()->LowerDevice, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), 512);
    BuildBulkUrb(read, Pipe(sim::kMidiInEndpoint), 512);
    ASSERT_EQ(read.Submit(), STATUS_PENDING);
    RunMs(2);
    EXPECT_TRUE(read.Pending());

    // ...until the reset clears the halt on both sides.
    device.ClearSetupLog();
    EXPECT_EQ(PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, sim::kMidiInEndpoint), STATUS_SUCCESS);
    const auto log = device.SetupLog();
    ASSERT_EQ(log.size(), 1u);
    // 0x02 is a standard request, host to device, addressed to an endpoint; wIndex then carries
    // the endpoint address with its direction bit.
    EXPECT_EQ(log[0].setup.bmRequestType, 0x02);
    EXPECT_EQ(log[0].setup.bRequest, USB_REQUEST_CLEAR_FEATURE);
    EXPECT_EQ(log[0].setup.wValue, USB_FEATURE_ENDPOINT_STALL);
    EXPECT_EQ(log[0].setup.wIndex, sim::kMidiInEndpoint);
    EXPECT_FALSE(device.EndpointHalted(sim::kMidiInEndpoint));
    // The read queued before the reset is not submitted again; it has to go ahead by itself.
    RunMicroframes(2);
    ASSERT_FALSE(read.Pending());
    EXPECT_EQ(read.Status(), STATUS_SUCCESS);
    // The stalled transfer consumed nothing: all 20 bytes of SysEx are still there, in six full
    // packets and one with two bytes.
    EXPECT_EQ(read.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 7u * 4);
}

TEST_F(UsbBulkTest, CancelAndAbortEndPendingTransfers)
{
    // Held by pointer so that growth of the vector never moves an object whose request is pending.
    std::vector<std::unique_ptr<AsyncUrb>> reads;
    for (int i = 0; i < 3; ++i) {
        reads.push_back(std::make_unique<AsyncUrb>(Midi()->LowerDevice, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), 64));
        BuildBulkUrb(*reads.back(), Pipe(sim::kMidiInEndpoint), 64);
        ASSERT_EQ(reads.back()->Submit(), STATUS_PENDING);
    }
    RunMs(1);

    EXPECT_TRUE(IoCancelIrp(reads[0]->Irp()));
    // The completion may come after IoCancelIrp has returned, so one microframe passes before the
    // check.
    RunMicroframes(1);
    EXPECT_FALSE(reads[0]->Pending());
    EXPECT_EQ(reads[0]->Status(), STATUS_CANCELLED);
    EXPECT_EQ(reads[0]->UrbStatus(), USBD_STATUS_CANCELED);

    // ABORT_PIPE comes back after what it cancelled.
    EXPECT_EQ(PipeRequest(URB_FUNCTION_ABORT_PIPE, sim::kMidiInEndpoint), STATUS_SUCCESS);
    for (int i = 1; i < 3; ++i) {
        EXPECT_FALSE(reads[i]->Pending());
        EXPECT_EQ(reads[i]->Status(), STATUS_CANCELLED);
        EXPECT_EQ(reads[i]->UrbStatus(), USBD_STATUS_CANCELED);
    }

    // The pipe works on.
    device.SendFromFirmware(SysEx(5, 1));
    // Five bytes make two packets, 8 bytes. That this read receives them shows that no cancelled
    // request is left in the queue to take them first.
    EXPECT_EQ(Transfer(sim::kMidiInEndpoint, std::vector<UCHAR>(64)).size(), 8u);
}

}  // namespace
}  // namespace usbtest
