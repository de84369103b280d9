// The stack's checks on what drivers send: each driver fault ends the test
// process with a verifier line that names the rule and the sending driver.
#include "usb_test_support.h"

#include "lumo_descriptors.h"

#include <functional>

namespace usbtest {
namespace {

// Each fault runs in a child process of its own, which builds this fixture afresh. The pipes
// cached here are therefore filled in by the child that needs them and never carry over from one
// fault to the next.
class UsbVerifierDeathTest : public UsbBusTest {
protected:
    // The threadsafe style starts the test binary again for each death statement. A plain fork
    // would go on in a copy of the process in which only the forking thread exists.
    UsbVerifierDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // Interface 1, setting 1 (playback OUT, feedback IN) and interface 2,
    // setting 1 (capture IN).
    const USBD_PIPE_INFORMATION& Playback()
    {
        // Selected on first use, so a fault that needs only the capture pipe sends no
        // SELECT_INTERFACE for interface 1.
        if (m_playback.empty()) {
            m_playback = SelectAlternate(Audio(), 1, 1);
        }
        // SelectAlternate answers an empty vector on failure, and at() then throws instead of
        // handing out a reference to nothing.
        return m_playback.at(0);
    }
    const USBD_PIPE_INFORMATION& Capture()
    {
        if (m_capture.empty()) {
            m_capture = SelectAlternate(Audio(), 2, 1);
        }
        return m_capture.at(0);
    }

    // Builds the URB without sending it, so that a fault can spoil the packet table before it
    // calls Submit. The buffer has 1100 bytes for each packet, so 8 packets get 8800 bytes, more
    // than the 8192 the URB declares for 8 IN slots of 1024.
    std::unique_ptr<AsyncUrb> IsoUrb(const USBD_PIPE_INFORMATION& pipe, std::vector<ULONG> lengths)
    {
        auto urb = std::make_unique<AsyncUrb>(Audio()->LowerDevice, IsoUrbBytes(static_cast<ULONG>(lengths.size())),
                                              lengths.size() * 1100);
        // For an IN pipe only the number of lengths matters, which is why the capture faults pass
        // vectors of zeros.
        BuildIsoUrb(*urb, pipe, lengths);
        return urb;
    }

    std::vector<USBD_PIPE_INFORMATION> m_playback;
    std::vector<USBD_PIPE_INFORMATION> m_capture;
};

// `expected` is a regular expression searched for in what the dying child wrote to stderr, so it
// may cover just a part of the line. `commit` is called in the child only.
struct DriverFault {
    const char* name;
    const char* expected;  // the verifier line
    std::function<void()> commit;
};

TEST_F(UsbVerifierDeathTest, DriverFaultsAreReportedWithTheRuleAndTheDriver)
{
    const DriverFault faults[] = {
        {"isochronous OUT packet larger than the endpoint's maximum",
         "USB_ISOCH_PACKET_TOO_LARGE: ISOCH_TRANSFER packet 3 of 1025 bytes on OUT pipe 0x1.*UsbTestAudio",
         [this] {
             // Packets 0 to 2 are within the limit, so the report has to name index 3, counted
             // from zero.
             IsoUrb(Playback(), {108, 108, 108, 1025, 108, 108, 108, 108})->Submit();
         }},
        {"packet past the end of the transfer buffer",
         "USB_TRANSFER_OUTSIDE_BUFFER: ISOCH_TRANSFER packet 7 at offset 9000 starts past TransferBufferLength 8192.*UsbTestAudio",
         [this] {
             auto urb = IsoUrb(Capture(), std::vector<ULONG>(8));
             // Packet 6 now ends at 9000, which passes because the size limit holds for OUT pipes
             // only. The check therefore fires on packet 7 itself, as 9000 is above 8192.
             urb->Urb()->UrbIsochronousTransfer.IsoPacket[7].Offset = 9000;
             urb->Submit();
         }},
        {"packet offsets going backwards",
         "USB_TRANSFER_OUTSIDE_BUFFER: ISOCH_TRANSFER packet 2 at offset 3072 is followed by a packet at the "
         "lower offset 2048",
         [this] {
             auto urb = IsoUrb(Capture(), std::vector<ULONG>(8));
             // The slots lie 1024 bytes apart, so after the swap packet 2 starts at 3072 and
             // packet 3 at 2048. Both offsets are still inside the buffer, which leaves their
             // order as the one thing wrong.
             std::swap(urb->Urb()->UrbIsochronousTransfer.IsoPacket[2].Offset,
                       urb->Urb()->UrbIsochronousTransfer.IsoPacket[3].Offset);
             urb->Submit();
         }},
        {"bulk transfer without a buffer",
         "USB_TRANSFER_OUTSIDE_BUFFER: BULK_OR_INTERRUPT_TRANSFER URB with TransferBufferLength 64 but neither",
         [this] {
             URB urb{};
             UsbBuildInterruptOrBulkTransferRequest(&urb, static_cast<USHORT>(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)),
                                                    FindPipe(Midi(), sim::kMidiOutEndpoint)->PipeHandle, nullptr,
                                                    nullptr, 64, 0, nullptr);
             UsbTestSubmitUrbSync(Midi()->LowerDevice, &urb);
         }},
        {"URB sent again while it is pending",
         "USB_URB_ALREADY_PENDING: ISOCH_TRANSFER URB 0x[0-9A-F]+ in IRP 0x[0-9A-F]+ was submitted while its URB is "
         "still pending",
         [this] {
             auto urb = IsoUrb(Capture(), std::vector<ULONG>(8));
             urb->Submit();
             // The second IRP is a different one and borrows the first one's URB, so the stack
             // must recognise the URB, not the IRP. Its stack location is filled by hand because
             // Submit belongs to an AsyncUrb's own URB.
             AsyncUrb second(Audio()->LowerDevice, 16);
             PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(second.Irp());
             next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
             next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
             next->Parameters.Others.Argument1 = urb->Urb();
             IoCallDriver(Audio()->LowerDevice, second.Irp());
         }},
        {"URB shorter than its function",
         "USB_URB_TOO_SHORT: GET_CURRENT_FRAME_NUMBER URB with Hdr.Length 24; it needs at least 32 bytes",
         [this] {
             URB urb{};
             // A bare header passes the first length check, which every URB goes through, and
             // fails the one made for this function.
             urb.UrbHeader.Length = sizeof(_URB_HEADER);
             urb.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
             UsbTestSubmitUrbSync(Audio()->LowerDevice, &urb);
         }},
        {"packet count not a whole number of frames",
         "USB_ISOCH_PACKET_COUNT: ISOCH_TRANSFER URB with 7 packets on pipe 0x82, which takes 8 packets per frame",
         [this] { IsoUrb(Capture(), std::vector<ULONG>(7))->Submit(); }},
        {"more packets than a URB may carry",
         "USB_ISOCH_PACKET_COUNT: ISOCH_TRANSFER URB with 1032 packets; a URB carries 1 to 1024",
         [this] { IsoUrb(Capture(), std::vector<ULONG>(1032))->Submit(); }},
    };
    for (const DriverFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        EXPECT_DEATH(fault.commit(), fault.expected);
    }
}

}  // namespace
}  // namespace usbtest
