#include "usb_test_support.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace usbtest {

using platform::usb::HostController;

namespace {

platform::MachineOptions MachineWithTestDrivers(platform::TimeMode timeMode, const std::filesystem::path& usbCapture,
                                               bool deviceKeepsWallClock)
{
    platform::MachineOptions options;
    options.timeMode = timeMode;
    options.usbCapture = usbCapture;
    options.usbDeviceKeepsWallClock = deviceKeepsWallClock;
    platform::DriverBinding audio;
    audio.id = kAudioHardwareId;
    audio.service = u"UsbTestAudio";
    audio.driverEntry = UsbTestFunctionDriverEntry;
    platform::DriverBinding midi = audio;
    midi.id = kMidiHardwareId;
    midi.service = u"UsbTestMidi";
    options.drivers = {audio, midi};
    return options;
}

}  // namespace

// --- AsyncUrb -------------------------------------------------------------------

AsyncUrb::AsyncUrb(PDEVICE_OBJECT target, size_t urbBytes, size_t dataBytes)
    : m_target(target), m_irp(IoAllocateIrp(target->StackSize, FALSE)), m_urb((urbBytes + 7) / 8), m_data(dataBytes)
{
    Urb()->UrbHeader.Length = static_cast<USHORT>(urbBytes);
}

AsyncUrb::~AsyncUrb()
{
    IoFreeIrp(m_irp);
}

NTSTATUS AsyncUrb::Submit()
{
    IoReuseIrp(m_irp, STATUS_NOT_SUPPORTED);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(m_irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb();
    IoSetCompletionRoutine(m_irp, Completion, this, TRUE, TRUE, TRUE);
    m_pending.store(true, std::memory_order_release);
    ++m_submissions;
    return IoCallDriver(m_target, m_irp);
}

NTSTATUS AsyncUrb::Completion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    auto& self = *static_cast<AsyncUrb*>(Context);
    self.m_status = Irp->IoStatus.Status;
    ++self.m_completions;
    self.m_completionIrql = KeGetCurrentIrql();
    if (HostController* controller = HostController::Current()) {
        self.m_completedAt = controller->CurrentMicroframe();
    }
    const ULONG submissions = self.m_submissions;
    if (self.onComplete) {
        self.onComplete(self);
    }
    if (self.m_submissions == submissions) {
        self.m_pending.store(false, std::memory_order_release);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

size_t IsoUrbBytes(ULONG packets)
{
    return offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
}

void BuildIsoUrb(AsyncUrb& urb, const USBD_PIPE_INFORMATION& pipe, std::span<const ULONG> lengths,
                 std::optional<ULONG> startFrame)
{
    _URB_ISOCH_TRANSFER& iso = urb.Urb()->UrbIsochronousTransfer;
    const bool in = USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress);
    iso.Hdr.Length = static_cast<USHORT>(IsoUrbBytes(static_cast<ULONG>(lengths.size())));
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = pipe.PipeHandle;
    iso.TransferFlags = (in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT) |
                        (startFrame ? 0 : USBD_START_ISO_TRANSFER_ASAP);
    iso.StartFrame = startFrame.value_or(0);
    iso.NumberOfPackets = static_cast<ULONG>(lengths.size());
    ULONG offset = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        iso.IsoPacket[i].Offset = offset;
        iso.IsoPacket[i].Length = 0;
        iso.IsoPacket[i].Status = 0;
        offset += in ? pipe.MaximumPacketSize : lengths[i];
    }
    iso.TransferBufferLength = offset;
    iso.TransferBuffer = urb.Data();
    iso.TransferBufferMDL = nullptr;
}

void BuildBulkUrb(AsyncUrb& urb, const USBD_PIPE_INFORMATION& pipe, ULONG length)
{
    const bool in = USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress);
    UsbBuildInterruptOrBulkTransferRequest(urb.Urb(), static_cast<USHORT>(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)),
                                           pipe.PipeHandle, urb.Data(), nullptr, length,
                                           in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0, nullptr);
}

// --- IsoStream ------------------------------------------------------------------

IsoStream::IsoStream(PDEVICE_OBJECT target, const USBD_PIPE_INFORMATION& pipe, ULONG urbCount, ULONG packetsPerUrb,
                     PacketSource nextPacket)
    : m_pipe(pipe), m_packets(packetsPerUrb), m_nextPacket(std::move(nextPacket))
{
    for (ULONG i = 0; i < urbCount; ++i) {
        auto urb = std::make_unique<AsyncUrb>(target, IsoUrbBytes(packetsPerUrb),
                                              static_cast<size_t>(packetsPerUrb) * pipe.MaximumPacketSize);
        // Like a streaming driver, a URB that failed (cancelled, device gone) is retired.
        urb->onComplete = [this](AsyncUrb& done) {
            Collect(done);
            if (m_running && done.Status() == STATUS_SUCCESS) {
                Fill(done);
                done.Submit();
            }
        };
        m_urbs.push_back(std::move(urb));
    }
}

IsoStream::~IsoStream()
{
    m_running = false;
    for (const auto& urb : m_urbs) {
        EXPECT_FALSE(urb->Pending()) << "a stream went away with a URB still in the stack";
    }
}

void IsoStream::Start()
{
    m_running = true;
    for (const auto& urb : m_urbs) {
        Fill(*urb);
        urb->Submit();
    }
}

void IsoStream::Stop(platform::Clock& clock)
{
    m_running = false;
    for (const auto& urb : m_urbs) {
        if (urb->Pending()) {
            IoCancelIrp(urb->Irp());
        }
    }
    for (int i = 0; i < 64 && std::any_of(m_urbs.begin(), m_urbs.end(), [](const auto& u) { return u->Pending(); });
         ++i) {
        if (clock.Mode() == platform::TimeMode::Virtual) {
            clock.Advance(1250);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void IsoStream::Fill(AsyncUrb& urb)
{
    std::vector<ULONG> lengths(m_packets, m_pipe.MaximumPacketSize);
    if (m_nextPacket) {
        ULONG offset = 0;
        for (ULONG i = 0; i < m_packets; ++i) {
            lengths[i] = m_nextPacket(urb.Data() + offset);
            offset += lengths[i];
        }
    }
    BuildIsoUrb(urb, m_pipe, lengths);
}

void IsoStream::Collect(AsyncUrb& urb)
{
    const _URB_ISOCH_TRANSFER& iso = urb.Urb()->UrbIsochronousTransfer;
    startFrames.push_back(iso.StartFrame);
    completedAt.push_back(urb.CompletedAt());
    irpStatuses.push_back(urb.Status());
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        lengths.push_back(iso.IsoPacket[i].Length);
        statuses.push_back(iso.IsoPacket[i].Status);
        if (USB_ENDPOINT_DIRECTION_IN(m_pipe.EndpointAddress) && USBD_SUCCESS(iso.IsoPacket[i].Status)) {
            const UCHAR* data = urb.Data() + iso.IsoPacket[i].Offset;
            received.insert(received.end(), data, data + iso.IsoPacket[i].Length);
        }
    }
}

// --- UsbBusTest -----------------------------------------------------------------

UsbBusTest::UsbBusTest(const sim::LumoDeviceConfig& config, platform::TimeMode timeMode,
                       const std::filesystem::path& usbCapture, bool deviceKeepsWallClock)
    : device(config), machine(MachineWithTestDrivers(timeMode, usbCapture, deviceKeepsWallClock)), hc(&machine.Usb())
{
    PnpLog().clear();
    port = hc->Plug(device);
}

UsbBusTest::~UsbBusTest() = default;

PDEVICE_OBJECT UsbBusTest::AudioPdo() const
{
    std::vector<PDEVICE_OBJECT> pdos = hc->FunctionPdos(port);
    return pdos.size() > 0 ? pdos[0] : nullptr;
}

PDEVICE_OBJECT UsbBusTest::MidiPdo() const
{
    std::vector<PDEVICE_OBJECT> pdos = hc->FunctionPdos(port);
    return pdos.size() > 1 ? pdos[1] : nullptr;
}

std::vector<USBD_PIPE_INFORMATION> UsbBusTest::SelectAlternate(PFUNCTION_EXTENSION function, UCHAR interfaceNumber,
                                                               UCHAR alternateSetting, NTSTATUS* status)
{
    PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
        function->ConfigurationDescriptor, function->ConfigurationDescriptor, interfaceNumber, alternateSetting, -1,
        -1, -1);
    const ULONG endpoints = descriptor != nullptr ? descriptor->bNumEndpoints : 0;
    const USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints);
    std::vector<ULONGLONG> storage((size + 7) / 8);
    auto urb = reinterpret_cast<PURB>(storage.data());
    UsbBuildSelectInterfaceRequest(urb, size, function->ConfigurationHandle, interfaceNumber, alternateSetting);
    NTSTATUS result = Sync(function, urb);
    if (status != nullptr) {
        *status = result;
    }
    std::vector<USBD_PIPE_INFORMATION> pipes;
    if (NT_SUCCESS(result)) {
        const USBD_INTERFACE_INFORMATION& info = urb->UrbSelectInterface.Interface;
        pipes.assign(info.Pipes, info.Pipes + info.NumberOfPipes);
    }
    return pipes;
}

NTSTATUS UsbBusTest::ClassRequestOut(USHORT value, USHORT index, std::vector<UCHAR> data, UCHAR reservedBits,
                                     USBD_STATUS* urbStatus)
{
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE,
                          static_cast<USHORT>(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)),
                          USBD_TRANSFER_DIRECTION_OUT, reservedBits, 0x01, value, index, data.data(), nullptr,
                          static_cast<ULONG>(data.size()), nullptr);
    NTSTATUS status = Sync(Audio(), &urb);
    if (urbStatus != nullptr) {
        *urbStatus = urb.UrbHeader.Status;
    }
    return status;
}

NTSTATUS UsbBusTest::SetSampleRate(ULONG rate, USBD_STATUS* urbStatus)
{
    return ClassRequestOut(0x0100, 0x0100,
                           {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16),
                            static_cast<UCHAR>(rate >> 24)},
                           0, urbStatus);
}

}  // namespace usbtest
