// IOCTL_INTERNAL_USB_SUBMIT_URB on a function's PDO: the URB is checked the
// way the USB stack and Driver Verifier check it, then turned into work for
// the bus (a transfer on a pipe, or a control job for the default pipe) or
// answered at once.
//
// Isochronous URBs always pend, even when refused, so that no driver sees
// its completion routine run inside IoCallDriver. Other refusals complete
// at once. Everything else pends and completes from the bus.
#include "usb_internal.h"

#include "io_manager.h"
#include "verifier.h"

#include <algorithm>
#include <cstdio>

namespace platform::usb {

namespace {

using State = HostController::State;

// These are or-ed together into bmRequestType. A class request that reads from an interface is
// 0x80 | 0x20 | 0x01 = 0xA1. A standard request to the device has no type bit, so its value is the
// direction and recipient alone.
constexpr UCHAR kRequestTypeIn = 0x80;
constexpr UCHAR kRequestTypeClass = 0x20;
constexpr UCHAR kRequestTypeVendor = 0x40;
constexpr UCHAR kRecipientDevice = 0x00;
constexpr UCHAR kRecipientInterface = 0x01;
constexpr UCHAR kRecipientEndpoint = 0x02;
constexpr UCHAR kRecipientOther = 0x03;

// The two results a sender sees: `usbd` goes into the URB's header, `status` into the IRP.
struct Refusal {
    USBD_STATUS usbd;
    NTSTATUS status;
};

std::string Hex(ULONG_PTR value)
{
    // The longest text is "0x", 16 digits and the terminator, 19 characters. Digits are upper case
    // and not padded, so endpoint 0x82 reads as 0x82.
    char text[32];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string PointerText(const void* pointer)
{
    return Hex(reinterpret_cast<ULONG_PTR>(pointer));
}

// The driver that sent the URB: the one attached to the function's PDO. The
// dispatch routine does not see its caller's source location.
std::string SenderOf(const Function& function)
{
    // Without an attached device there is no driver object to ask for a name, so the report falls
    // back to a general phrase.
    PDEVICE_OBJECT pdo = function.pdo;
    if (pdo != nullptr && pdo->AttachedDevice != nullptr) {
        return Kernel::Current().Io().DriverName(pdo->AttachedDevice->DriverObject);
    }
    return "the driver of a USB function";
}

VOID CancelUrb(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // The I/O manager calls this with the cancel spin lock held. It is given back before the state
    // lock is taken, so the two are never held together here.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    State* state = ExtensionOf(DeviceObject)->state;
    if (state == nullptr) {
        return;
    }
    std::lock_guard guard(state->lock);
    // The IRP is looked up by its address, so a transfer that has already left the map is simply
    // not found.
    auto it = state->transfers.find(Irp);
    if (it == state->transfers.end()) {
        return;
    }
    Transfer& transfer = *it->second;
    // Both flags are set even for a finished transfer, because they record what became of the
    // cancel routine, not whether the cancel had an effect.
    transfer.cancelRoutineTaken = true;
    transfer.cancelRoutineRan = true;
    // A finished transfer keeps its result. The cancelRequested flag keeps one that PipeRequest
    // has already aborted from entering the cancelled list a second time.
    if (!transfer.finished && !transfer.cancelRequested) {
        transfer.cancelRequested = true;
        state->cancelled.push_back(&transfer);
    }
    // The IRP is not completed here. The transfer is only listed, and the ticking is kept up so
    // that the list gets handled.
    state->EnsureTicking();
}

// Handles one submission and lives only for the length of SubmitUrb. Every path either completes
// the IRP, registers it as a pending Transfer, or leaves it alone because it is pending already.
// Control jobs run after this object is gone, so their lambdas capture copies and pointers into
// the URB, never `this`.
class UrbRequest {
public:
    UrbRequest(State& state, const std::shared_ptr<Function>& function, PIRP irp, PURB urb)
        : m_state(state), m_function(function), m_irp(irp), m_urb(urb)
    {
    }

    NTSTATUS Dispatch();

private:
    // --- outcomes --------------------------------------------------------
    NTSTATUS CompleteNow(USBD_STATUS usbd, NTSTATUS status)
    {
        // Everything is written before IoCompleteRequest, since the driver's completion routine
        // may free or reuse both the IRP and the URB. After that call only the local status is
        // used.
        m_urb->UrbHeader.Status = usbd;
        m_irp->IoStatus.Status = status;
        m_irp->IoStatus.Information = 0;
        IoCompleteRequest(m_irp, IO_NO_INCREMENT);
        return status;
    }
    NTSTATUS CompleteNow(USBD_STATUS usbd) { return CompleteNow(usbd, NtStatusFromUsbd(usbd)); }

    NTSTATUS Violation(std::string_view rule, const std::string& message)
    {
        // The report comes before the completion, while the URB and IRP still belong to this call.
        // If ReportViolation returns, the IRP is completed here, so callers of Violation must not
        // complete it again.
        ReportViolation(rule, message + " (URB " + PointerText(m_urb) + ", IRP " + PointerText(m_irp) + ")",
                        SenderOf(*m_function));
        return CompleteNow(USBD_STATUS_INVALID_PARAMETER);
    }

    // Compares against the length the driver declared in the header. A handler has to pass this
    // check before it reads the fields that lie within `needed` bytes.
    bool TooShort(size_t needed)
    {
        return m_urb->UrbHeader.Length < needed;
    }
    NTSTATUS ShortUrb(size_t needed)
    {
        return Violation("USB_URB_TOO_SHORT", std::string(FunctionName()) + " URB with Hdr.Length " +
                                                  std::to_string(m_urb->UrbHeader.Length) + "; it needs at least " +
                                                  std::to_string(needed) + " bytes");
    }

    // Lock held. Why the function cannot take URBs now, if it cannot.
    std::optional<Refusal> RefusalLocked() const
    {
        // A device that is gone is tested first, so it is reported as not connected even when the
        // function is also powered down.
        if (m_function->device->Gone()) {
            return Refusal{USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED};
        }
        if (m_function->powerState != PowerDeviceD0) {
            return Refusal{USBD_STATUS_NOT_SUPPORTED, STATUS_DEVICE_POWERED_OFF};
        }
        return std::nullopt;
    }

    // Lock held. Takes the IRP into the stack: pending, with a cancel routine.
    void RegisterLocked(std::unique_ptr<Transfer> owned)
    {
        // The reference is taken before `owned` moves into the map. The Transfer itself stays at
        // its address, so raw pointers to it in the pipe, control, deferred and cancelled lists
        // remain good while the map holds it.
        Transfer& transfer = *owned;
        transfer.irp = m_irp;
        transfer.urb = m_urb;
        transfer.function = m_function;
        // Dispatch looks in both containers to detect a second submission. The transfer is in the
        // map before the cancel routine is set, because CancelUrb finds it there.
        m_state.pendingUrbs.insert(m_urb);
        m_state.transfers.emplace(m_irp, std::move(owned));
        // From here on the IRP is marked pending, so every caller has to return STATUS_PENDING,
        // whatever the outcome will be.
        IoMarkIrpPending(m_irp);
        IoSetCancelRoutine(m_irp, CancelUrb);
        // IoCancelIrp sets Cancel first and then takes the routine. Checking Cancel after setting
        // the routine leaves no gap: one side sees the other. Whoever gets the non-null routine
        // back from the exchange does the cancelling. If it comes back null here, CancelUrb is
        // already on its way and does the bookkeeping once it gets the lock.
        if (__atomic_load_n(&m_irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(m_irp, nullptr) != nullptr) {
            // Cancelled before the routine was in place: nobody will call it.
            transfer.cancelRoutineTaken = true;
            transfer.cancelRoutineRan = true;
            // An Immediate transfer arrives here finished and already in the deferred list, so a
            // cancel must not list it again or change its result.
            if (!transfer.finished) {
                transfer.cancelRequested = true;
                m_state.cancelled.push_back(&transfer);
            }
        }
        m_state.EnsureTicking();
    }

    // Lock held. An isochronous URB refused: it still pends, and comes back
    // at the next microframe.
    NTSTATUS RefusePendingLocked(USBD_STATUS usbd, NTSTATUS status)
    {
        // The transfer is born finished with its result filled in and only waits in the deferred
        // list to be handed back. `finished` must be set before RegisterLocked, which would
        // otherwise queue an already cancelled IRP as cancelled too.
        auto transfer = std::make_unique<Transfer>();
        transfer->kind = TransferKind::Immediate;
        transfer->finished = true;
        transfer->usbdStatus = usbd;
        transfer->status = status;
        m_state.deferred.push_back(transfer.get());
        RegisterLocked(std::move(transfer));
        return STATUS_PENDING;
    }

    // The buffer of a transfer: the MDL's when there is one (it must cover the
    // length), else the pointer. NULL after reporting a violation.
    std::optional<PUCHAR> TransferBuffer(PVOID buffer, PMDL mdl, ULONG length)
    {
        // The MDL takes precedence when the URB has both an MDL and a pointer. An empty optional
        // means that Violation has already completed the IRP, so the caller must return without
        // touching it. A null pointer inside the optional is a valid answer.
        if (mdl != nullptr) {
            if (length > MmGetMdlByteCount(mdl)) {
                Violation("USB_TRANSFER_OUTSIDE_BUFFER",
                          std::string(FunctionName()) + " URB with TransferBufferLength " + std::to_string(length) +
                              " but its TransferBufferMDL describes " + std::to_string(MmGetMdlByteCount(mdl)) +
                              " bytes");
                return std::nullopt;
            }
            return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        }
        // A length of zero needs no buffer, so a request without a data stage passes with a null
        // pointer.
        if (buffer == nullptr && length != 0) {
            Violation("USB_TRANSFER_OUTSIDE_BUFFER", std::string(FunctionName()) + " URB with TransferBufferLength " +
                                                         std::to_string(length) +
                                                         " but neither a TransferBuffer nor a TransferBufferMDL");
            return std::nullopt;
        }
        return static_cast<PUCHAR>(buffer);
    }

    const char* FunctionName() const;

    // --- URB functions -------------------------------------------------------
    NTSTATUS CurrentFrameNumber();
    NTSTATUS Isochronous();
    NTSTATUS BulkOrInterrupt();
    NTSTATUS Descriptor(UCHAR recipient);
    NTSTATUS Feature(UCHAR recipient, UCHAR request);
    NTSTATUS Status(UCHAR recipient);
    NTSTATUS VendorOrClass(UCHAR type, UCHAR recipient);
    NTSTATUS ControlTransfer();
    NTSTATUS SelectConfiguration();
    NTSTATUS SelectInterface();
    NTSTATUS PipeRequest();

    using Job = std::function<void(Transfer&, UsbDeviceModel&)>;
    NTSTATUS QueueControl(PUCHAR buffer, ULONG length, Job job);
    Job PlainJob(SetupPacket setup, PULONG lengthField);

    State& m_state;
    // A reference to the caller's shared_ptr, good only during the call. RegisterLocked stores the
    // function in the Transfer, which is where the jobs get it from.
    const std::shared_ptr<Function>& m_function;
    PIRP m_irp;
    PURB m_urb;
};

// For messages only. The feature, status, vendor and class functions share one text for all their
// recipients, so a report does not tell the device from an interface.
const char* UrbRequest::FunctionName() const
{
    switch (m_urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return "SELECT_CONFIGURATION";
    case URB_FUNCTION_SELECT_INTERFACE: return "SELECT_INTERFACE";
    case URB_FUNCTION_ABORT_PIPE: return "ABORT_PIPE";
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: return "GET_CURRENT_FRAME_NUMBER";
    case URB_FUNCTION_CONTROL_TRANSFER: return "CONTROL_TRANSFER";
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return "BULK_OR_INTERRUPT_TRANSFER";
    case URB_FUNCTION_ISOCH_TRANSFER: return "ISOCH_TRANSFER";
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return "GET_DESCRIPTOR_FROM_DEVICE";
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE: return "GET_DESCRIPTOR_FROM_INTERFACE";
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: return "GET_DESCRIPTOR_FROM_ENDPOINT";
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return "SYNC_RESET_PIPE_AND_CLEAR_STALL";
    case URB_FUNCTION_SYNC_RESET_PIPE: return "SYNC_RESET_PIPE";
    case URB_FUNCTION_SYNC_CLEAR_STALL: return "SYNC_CLEAR_STALL";
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT: return "SET_FEATURE";
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: return "CLEAR_FEATURE";
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: return "GET_STATUS";
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER: return "vendor request";
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: return "class request";
    default: return "unknown";
    }
}

// Goes from the cheapest check to the most specific: a URB at all, a whole header, not already
// pending, then the handler for its function. The pending check comes before any handler because
// handlers write into the URB, which a pending transfer still uses.
NTSTATUS UrbRequest::Dispatch()
{
    // Without a URB there is no header to put a USBD status in, so only the IRP gets a result.
    if (m_urb == nullptr) {
        m_irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        m_irp->IoStatus.Information = 0;
        IoCompleteRequest(m_irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    if (TooShort(sizeof(_URB_HEADER))) {
        return ShortUrb(sizeof(_URB_HEADER));
    }

    bool irpPending;
    bool urbPending;
    {
        // Held just for the two lookups. The report is made after the lock is released.
        std::lock_guard guard(m_state.lock);
        irpPending = m_state.transfers.contains(m_irp);
        urbPending = m_state.pendingUrbs.contains(m_urb);
    }
    // When both are pending the message names the URB.
    if (irpPending || urbPending) {
        const std::string message = std::string(FunctionName()) + " URB " + PointerText(m_urb) + " in IRP " +
                                    PointerText(m_irp) + " was submitted while its " +
                                    (urbPending ? "URB" : "IRP") + " is still pending in the USB stack";
        ReportViolation("USB_URB_ALREADY_PENDING", message, SenderOf(*m_function));
        if (irpPending) {
            // The IRP is the stack's until its first submission completes.
            return STATUS_INVALID_PARAMETER;
        }
        // This IRP is new and can be completed, but the URB belongs to the transfer that is still
        // pending. Its header status is left alone, which is why CompleteNow is not used.
        m_irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        m_irp->IoStatus.Information = 0;
        IoCompleteRequest(m_irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }

    // Functions that differ only in recipient share a handler. SET_FEATURE_TO_ENDPOINT and
    // CLEAR_FEATURE_TO_ENDPOINT both reach Feature with recipient 2 and differ in the request
    // code.
    switch (m_urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        return CurrentFrameNumber();
    case URB_FUNCTION_ISOCH_TRANSFER:
        return Isochronous();
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return BulkOrInterrupt();
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return Descriptor(kRecipientDevice);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        return Descriptor(kRecipientInterface);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        return Descriptor(kRecipientEndpoint);
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
        return Feature(kRecipientDevice, USB_REQUEST_SET_FEATURE);
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
        return Feature(kRecipientInterface, USB_REQUEST_SET_FEATURE);
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
        return Feature(kRecipientEndpoint, USB_REQUEST_SET_FEATURE);
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
        return Feature(kRecipientDevice, USB_REQUEST_CLEAR_FEATURE);
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
        return Feature(kRecipientInterface, USB_REQUEST_CLEAR_FEATURE);
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
        return Feature(kRecipientEndpoint, USB_REQUEST_CLEAR_FEATURE);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        return Status(kRecipientDevice);
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        return Status(kRecipientInterface);
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
        return Status(kRecipientEndpoint);
    case URB_FUNCTION_VENDOR_DEVICE:
        return VendorOrClass(kRequestTypeVendor, kRecipientDevice);
    case URB_FUNCTION_VENDOR_INTERFACE:
        return VendorOrClass(kRequestTypeVendor, kRecipientInterface);
    case URB_FUNCTION_VENDOR_ENDPOINT:
        return VendorOrClass(kRequestTypeVendor, kRecipientEndpoint);
    case URB_FUNCTION_VENDOR_OTHER:
        return VendorOrClass(kRequestTypeVendor, kRecipientOther);
    case URB_FUNCTION_CLASS_DEVICE:
        return VendorOrClass(kRequestTypeClass, kRecipientDevice);
    case URB_FUNCTION_CLASS_INTERFACE:
        return VendorOrClass(kRequestTypeClass, kRecipientInterface);
    case URB_FUNCTION_CLASS_ENDPOINT:
        return VendorOrClass(kRequestTypeClass, kRecipientEndpoint);
    case URB_FUNCTION_CLASS_OTHER:
        return VendorOrClass(kRequestTypeClass, kRecipientOther);
    case URB_FUNCTION_CONTROL_TRANSFER:
        return ControlTransfer();
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return SelectConfiguration();
    case URB_FUNCTION_SELECT_INTERFACE:
        return SelectInterface();
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return PipeRequest();
    default:
        return CompleteNow(USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

NTSTATUS UrbRequest::CurrentFrameNumber()
{
    if (TooShort(sizeof(_URB_GET_CURRENT_FRAME_NUMBER))) {
        return ShortUrb(sizeof(_URB_GET_CURRENT_FRAME_NUMBER));
    }
    ULONG frame;
    {
        // A refusal and the frame number come from the same hold of the lock, so the number is
        // read while the function can take URBs.
        std::lock_guard guard(m_state.lock);
        if (auto refusal = RefusalLocked()) {
            return CompleteNow(refusal->usbd, refusal->status);
        }
        frame = m_state.CurrentFrame();
    }
    m_urb->UrbGetCurrentFrameNumber.FrameNumber = frame;
    return CompleteNow(USBD_STATUS_SUCCESS);
}

// Works in two holds of the lock. The first finds the pipe, then the packet table is checked
// without the lock, and the second registers and schedules the transfer. The shared_ptr keeps the
// pipe alive in between, though it may be closed meanwhile.
NTSTATUS UrbRequest::Isochronous()
{
    constexpr size_t kHeader = offsetof(_URB_ISOCH_TRANSFER, IsoPacket);
    // NumberOfPackets may be read only once the fixed part is known to be there. The table's size
    // follows from that count and is checked in a second step.
    if (TooShort(kHeader)) {
        return ShortUrb(kHeader);
    }
    _URB_ISOCH_TRANSFER& iso = m_urb->UrbIsochronousTransfer;
    const ULONG packets = iso.NumberOfPackets;
    // The count is bounded before it is multiplied, so the size computed below stays small
    // whatever the driver wrote.
    if (packets == 0 || packets > kMaxIsoPackets) {
        return Violation("USB_ISOCH_PACKET_COUNT", "ISOCH_TRANSFER URB with " + std::to_string(packets) +
                                                       " packets; a URB carries 1 to " +
                                                       std::to_string(kMaxIsoPackets));
    }
    const size_t needed = kHeader + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
    if (TooShort(needed)) {
        return ShortUrb(needed);
    }

    std::shared_ptr<Pipe> pipe;
    {
        std::lock_guard guard(m_state.lock);
        if (auto refusal = RefusalLocked()) {
            return RefusePendingLocked(refusal->usbd, refusal->status);
        }
        pipe = m_function->FindPipe(iso.PipeHandle);
        if (pipe == nullptr) {
            return RefusePendingLocked(USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
        }
        if (pipe->type != UsbdPipeTypeIsochronous) {
            return RefusePendingLocked(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        }
    }

    // A URB covers whole frames: on a high-speed pipe serving every
    // microframe, 8 packets per frame; every 2nd microframe, 4; every 4th, 2.
    const ULONG packetsPerFrame = pipe->period < kMicroframesPerFrame ? kMicroframesPerFrame / pipe->period : 1;
    // Seven packets on a pipe with period 1 leave 7 % 8 = 7 and are refused. With a period of a
    // frame or longer the divisor is 1 and every count passes.
    if (packets % packetsPerFrame != 0) {
        return Violation("USB_ISOCH_PACKET_COUNT",
                         "ISOCH_TRANSFER URB with " + std::to_string(packets) + " packets on pipe " +
                             Hex(pipe->endpoint.address) + ", which takes " + std::to_string(packetsPerFrame) +
                             " packets per frame; the count must be a multiple of that");
    }
    const ULONG length = iso.TransferBufferLength;
    auto buffer = TransferBuffer(iso.TransferBuffer, iso.TransferBufferMDL, length);
    if (!buffer) {
        return STATUS_INVALID_PARAMETER;
    }
    // Packets carry no size in the request. A packet runs from its own offset to the next one's,
    // and the last runs to the end of the buffer, so offsets 0, 108 and 216 with a length of 300
    // mean packets of 108, 108 and 84 bytes.
    for (ULONG i = 0; i < packets; ++i) {
        const ULONG offset = iso.IsoPacket[i].Offset;
        const std::string packet = "ISOCH_TRANSFER packet " + std::to_string(i) + " at offset " + std::to_string(offset);
        // An offset equal to the length is accepted and makes an empty packet.
        if (offset > length) {
            return Violation("USB_TRANSFER_OUTSIDE_BUFFER",
                             packet + " starts past TransferBufferLength " + std::to_string(length));
        }
        // Equal neighbouring offsets give a packet of zero bytes, which is allowed; only a step
        // backwards is refused. If the next offset lies past the buffer, an IN pipe reports it
        // when the loop reaches that packet.
        const ULONG end = i + 1 < packets ? iso.IsoPacket[i + 1].Offset : length;
        if (end < offset) {
            return Violation("USB_TRANSFER_OUTSIDE_BUFFER",
                             packet + " is followed by a packet at the lower offset " + std::to_string(end));
        }
        // Only OUT is limited, because there the span is what goes on the bus. For IN the span is
        // just room, and it may be larger than a packet.
        if (!pipe->IsIn() && end - offset > pipe->maximumPacketSize) {
            return Violation("USB_ISOCH_PACKET_TOO_LARGE",
                             "ISOCH_TRANSFER packet " + std::to_string(i) + " of " + std::to_string(end - offset) +
                                 " bytes on OUT pipe " + Hex(pipe->endpoint.address) + ", whose maximum packet is " +
                                 std::to_string(pipe->maximumPacketSize) + " bytes");
        }
    }

    // The result fields are reset only after all checks have passed, so a refused URB keeps its
    // table as the driver sent it. For IN, Length starts at 0, so a packet that brings nothing
    // reads as empty.
    for (ULONG i = 0; i < packets; ++i) {
        iso.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
        if (pipe->IsIn()) {
            iso.IsoPacket[i].Length = 0;
        }
    }
    iso.ErrorCount = 0;

    auto transfer = std::make_unique<Transfer>();
    transfer->kind = TransferKind::Isochronous;
    transfer->pipe = pipe;
    transfer->buffer = *buffer;
    transfer->length = length;
    transfer->packets = packets;
    transfer->irp = m_irp;
    transfer->urb = m_urb;

    std::lock_guard guard(m_state.lock);
    // The pipe was looked up under an earlier hold of the lock, and selecting another setting or
    // configuration may have closed it since. RefusePendingLocked makes a Transfer of its own, and
    // the one prepared above is dropped.
    if (!pipe->open) {
        return RefusePendingLocked(USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    }
    const bool asap = (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0;
    // The reference is taken before the move, as `transfer` is empty after RegisterLocked.
    Transfer& scheduled = *transfer;
    RegisterLocked(std::move(transfer));
    const bool inWindow = m_state.ScheduleIsochronous(scheduled, asap, iso.StartFrame);
    // Recorded before a bad start frame turns the transfer into an Immediate one below, so the
    // capture sees it as an isochronous submission.
    if (m_state.capture) [[unlikely]] {
        m_state.CaptureSubmission(scheduled);
    }
    // The IRP is registered and marked pending by now, so it can no longer be completed in this
    // call. The transfer becomes a finished Immediate one and comes back through the deferred list
    // like other refusals.
    if (!inWindow) {
        scheduled.finished = true;
        scheduled.usbdStatus = USBD_STATUS_BAD_START_FRAME;
        scheduled.status = STATUS_UNSUCCESSFUL;
        scheduled.kind = TransferKind::Immediate;
        m_state.deferred.push_back(&scheduled);
        m_state.EnsureTicking();
    }
    return STATUS_PENDING;
}

NTSTATUS UrbRequest::BulkOrInterrupt()
{
    if (TooShort(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER))) {
        return ShortUrb(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    }
    _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = m_urb->UrbBulkOrInterruptTransfer;
    // The buffer is checked before the pipe handle, so a missing buffer is reported as a violation
    // even when the handle is bad too.
    auto buffer = TransferBuffer(bulk.TransferBuffer, bulk.TransferBufferMDL, bulk.TransferBufferLength);
    if (!buffer) {
        return STATUS_INVALID_PARAMETER;
    }
    // The decision is made under the lock, but the IRP is completed after it is released. The
    // driver's completion routine may send its next URB at once, which needs the same lock.
    std::optional<Refusal> refusal;
    {
        std::lock_guard guard(m_state.lock);
        refusal = RefusalLocked();
        // The handle is not looked up when the function is refused anyway, so the device's state
        // decides the status the driver gets.
        std::shared_ptr<Pipe> pipe = refusal ? nullptr : m_function->FindPipe(bulk.PipeHandle);
        if (!refusal && pipe == nullptr) {
            refusal = Refusal{USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER};
        } else if (!refusal && pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt) {
            refusal = Refusal{USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER};
        }
        if (!refusal) {
            auto transfer = std::make_unique<Transfer>();
            transfer->kind = TransferKind::Bulk;
            transfer->pipe = pipe;
            transfer->buffer = *buffer;
            transfer->length = bulk.TransferBufferLength;
            transfer->eligible = m_state.FirstOpenMicroframe();
            // The pipe's queue holds a bare pointer and the map in RegisterLocked owns the
            // transfer. Both happen under one hold of the lock, so nobody who takes it sees a
            // queued transfer without its IRP and URB.
            pipe->queue.push_back(transfer.get());
            Transfer& queued = *transfer;
            RegisterLocked(std::move(transfer));
            if (m_state.capture) [[unlikely]] {
                m_state.CaptureSubmission(queued);
            }
            return STATUS_PENDING;
        }
    }
    return CompleteNow(refusal->usbd, refusal->status);
}

// --- Control transfers on the default pipe -----------------------------------

void EndControl(Transfer& transfer, const TransferResult& result, const SetupPacket& setup, PULONG lengthField)
{
    // Only records the result. The IRP is not completed here, so a job may still adjust the URB
    // after this call, as Descriptor does with the length.
    transfer.finished = true;
    transfer.usbdStatus = UsbdStatusFromHandshake(result.handshake);
    transfer.status = NtStatusFromUsbd(transfer.usbdStatus);
    // `lengthField` points at the URB's TransferBufferLength, or is null for requests without
    // data. A failed request reports 0. A successful IN reports what arrived, capped at the
    // buffer: 18 bytes into a buffer of 64 give 18. A successful OUT keeps the length the driver
    // asked for.
    if (lengthField != nullptr) {
        const bool in = (setup.bmRequestType & kRequestTypeIn) != 0;
        if (result.handshake != Handshake::Ack) {
            *lengthField = 0;
        } else if (in) {
            *lengthField = static_cast<ULONG>(std::min<size_t>(result.length, transfer.length));
        }
    }
}

// The job holds the setup packet by value and a pointer into the URB, which the driver must leave
// in place while the request is pending.
UrbRequest::Job UrbRequest::PlainJob(SetupPacket setup, PULONG lengthField)
{
    return [setup, lengthField](Transfer& transfer, UsbDeviceModel& model) {
        const TransferResult result = model.Control(setup, std::span<UCHAR>(transfer.buffer, transfer.length));
        // On a NAK the transfer stays unfinished and nothing is written, so the same job can be
        // run again later. It must therefore not depend on having run just once.
        if (result.handshake != Handshake::Nak) {
            EndControl(transfer, result, setup, lengthField);
        }
    };
}

// Puts a job on the device's control queue, which the functions of that device share. Callers
// without a data stage pass a null buffer and length 0. The function's state is checked here at
// submission, so callers need not do so themselves.
NTSTATUS UrbRequest::QueueControl(PUCHAR buffer, ULONG length, Job job)
{
    std::optional<Refusal> refusal;
    {
        std::lock_guard guard(m_state.lock);
        refusal = RefusalLocked();
        if (!refusal) {
            auto transfer = std::make_unique<Transfer>();
            transfer->kind = TransferKind::Control;
            transfer->buffer = buffer;
            transfer->length = length;
            transfer->eligible = m_state.FirstOpenMicroframe();
            transfer->job = std::move(job);
            // Queued and registered under the same hold of the lock; the queue does not own the
            // transfer.
            m_function->device->control.push_back(transfer.get());
            RegisterLocked(std::move(transfer));
            return STATUS_PENDING;
        }
    }
    return CompleteNow(refusal->usbd, refusal->status);
}

NTSTATUS UrbRequest::Descriptor(UCHAR recipient)
{
    if (TooShort(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST))) {
        return ShortUrb(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    }
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = m_urb->UrbControlDescriptorRequest;
    // wLength has 16 bits. A length of 65536 would be cut to 0 in the setup packet, so anything
    // over 65535 is refused.
    if (request.TransferBufferLength > MAXUSHORT) {
        return CompleteNow(USBD_STATUS_INVALID_PARAMETER);
    }
    auto buffer = TransferBuffer(request.TransferBuffer, request.TransferBufferMDL, request.TransferBufferLength);
    if (!buffer) {
        return STATUS_INVALID_PARAMETER;
    }
    const SetupPacket setup{static_cast<UCHAR>(kRequestTypeIn | recipient), USB_REQUEST_GET_DESCRIPTOR,
                            USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(request.DescriptorType, request.Index),
                            request.LanguageId, static_cast<USHORT>(request.TransferBufferLength)};
    PULONG lengthField = &request.TransferBufferLength;
    // Only the configuration descriptor asked of the device needs cutting down to the function.
    // Other types, and requests to an interface or endpoint, pass the device's answer through.
    if (recipient != kRecipientDevice || request.DescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return QueueControl(*buffer, request.TransferBufferLength, PlainJob(setup, lengthField));
    }

    // The function's own view: the device is asked for its whole
    // configuration, and the answer is cut down to the function. A device
    // that answers short leaves the function's answer short by as much.
    return QueueControl(*buffer, request.TransferBufferLength, [setup, lengthField](Transfer& transfer,
                                                                                   UsbDeviceModel& model) {
        const Device& device = *transfer.function->device;
        // At least the 9 bytes of the configuration header are asked for, and at most what wLength
        // can hold.
        const auto asked = static_cast<USHORT>(
            std::clamp<size_t>(device.configurationBytes.size(), sizeof(USB_CONFIGURATION_DESCRIPTOR), MAXUSHORT));
        std::vector<UCHAR> answer(asked);
        // The driver's setup packet is copied and only its wLength changed. The driver's buffer
        // may be much smaller than the configuration, and the view has to be cut from the whole of
        // it.
        SetupPacket whole = setup;
        whole.wLength = asked;
        const TransferResult result = model.Control(whole, answer);
        if (result.handshake == Handshake::Nak) {
            return;
        }
        // Sets the status, and on failure a length of 0. On success the length it stores counts
        // the device's whole answer, so it is replaced at the end.
        EndControl(transfer, result, setup, lengthField);
        if (result.handshake != Handshake::Ack) {
            return;
        }
        // Drops the tail the device did not fill, so the view is built only from bytes that
        // arrived.
        answer.resize(std::min<size_t>(result.length, asked));
        const std::vector<UCHAR> view = FunctionView(answer, transfer.function->description);
        // If 300 bytes are asked for and 290 come, the shortfall is 10. With a view of 120 bytes
        // and a buffer of 255, the driver gets 110. With a buffer of 9 the shortfall is the
        // larger, and the length becomes 0 instead of wrapping below zero.
        const size_t shortfall = asked - answer.size();
        const size_t wanted = std::min<size_t>(transfer.length, view.size());
        const size_t length = wanted > shortfall ? wanted - shortfall : 0;
        std::copy_n(view.begin(), length, transfer.buffer);
        *lengthField = static_cast<ULONG>(length);
    });
}

NTSTATUS UrbRequest::Feature(UCHAR recipient, UCHAR request)
{
    if (TooShort(sizeof(_URB_CONTROL_FEATURE_REQUEST))) {
        return ShortUrb(sizeof(_URB_CONTROL_FEATURE_REQUEST));
    }
    const _URB_CONTROL_FEATURE_REQUEST& feature = m_urb->UrbControlFeatureRequest;
    // A standard request to the device side has neither a direction nor a type bit, so the
    // recipient alone is the bmRequestType. There is no data stage, hence no length to report
    // back.
    const SetupPacket setup{recipient, request, feature.FeatureSelector, feature.Index, 0};
    return QueueControl(nullptr, 0, PlainJob(setup, nullptr));
}

NTSTATUS UrbRequest::Status(UCHAR recipient)
{
    if (TooShort(sizeof(_URB_CONTROL_GET_STATUS_REQUEST))) {
        return ShortUrb(sizeof(_URB_CONTROL_GET_STATUS_REQUEST));
    }
    _URB_CONTROL_GET_STATUS_REQUEST& request = m_urb->UrbControlGetStatusRequest;
    // A status answer is two bytes. A longer buffer is accepted, but only two bytes are asked for
    // and checked against the MDL, and the URB's length is then set to what arrived.
    constexpr ULONG kStatusLength = 2;
    if (request.TransferBufferLength < kStatusLength) {
        return CompleteNow(USBD_STATUS_BUFFER_TOO_SMALL);
    }
    auto buffer = TransferBuffer(request.TransferBuffer, request.TransferBufferMDL, kStatusLength);
    if (!buffer) {
        return STATUS_INVALID_PARAMETER;
    }
    const SetupPacket setup{static_cast<UCHAR>(kRequestTypeIn | recipient), USB_REQUEST_GET_STATUS, 0, request.Index,
                            kStatusLength};
    return QueueControl(*buffer, kStatusLength, PlainJob(setup, &request.TransferBufferLength));
}

// Class and vendor requests: the direction comes from TransferFlags, and the
// URB's RequestTypeReservedBits go into bmRequestType as they are.
NTSTATUS UrbRequest::VendorOrClass(UCHAR type, UCHAR recipient)
{
    if (TooShort(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST))) {
        return ShortUrb(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    }
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request = m_urb->UrbControlVendorClassRequest;
    if (request.TransferBufferLength > MAXUSHORT) {
        return CompleteNow(USBD_STATUS_INVALID_PARAMETER);
    }
    auto buffer = TransferBuffer(request.TransferBuffer, request.TransferBufferMDL, request.TransferBufferLength);
    if (!buffer) {
        return STATUS_INVALID_PARAMETER;
    }
    const bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // A class request to an interface gives 0x20 | 0x01 = 0x21 when writing and 0xA1 when reading.
    const auto requestType =
        static_cast<UCHAR>((in ? kRequestTypeIn : 0) | type | recipient | request.RequestTypeReservedBits);
    const SetupPacket setup{requestType, request.Request, request.Value, request.Index,
                            static_cast<USHORT>(request.TransferBufferLength)};
    return QueueControl(*buffer, request.TransferBufferLength, PlainJob(setup, &request.TransferBufferLength));
}

NTSTATUS UrbRequest::ControlTransfer()
{
    if (TooShort(sizeof(_URB_CONTROL_TRANSFER))) {
        return ShortUrb(sizeof(_URB_CONTROL_TRANSFER));
    }
    _URB_CONTROL_TRANSFER& control = m_urb->UrbControlTransfer;
    // A null handle means the default pipe, with or without the flag. With the flag set, the
    // handle is not looked at.
    if (control.PipeHandle != nullptr && (control.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER) == 0) {
        return CompleteNow(USBD_STATUS_INVALID_PIPE_HANDLE);  // the stack opens no other control pipe
    }
    if (control.TransferBufferLength > MAXUSHORT) {
        return CompleteNow(USBD_STATUS_INVALID_PARAMETER);
    }
    auto buffer = TransferBuffer(control.TransferBuffer, control.TransferBufferMDL, control.TransferBufferLength);
    if (!buffer) {
        return STATUS_INVALID_PARAMETER;
    }
    // The 16-bit fields are little-endian, so bytes 2 and 3 of 0x00, 0x01 make wValue 0x0100. The
    // direction comes from the top bit of byte 0, which EndControl also uses to decide whether a
    // received length is reported.
    const UCHAR* bytes = control.SetupPacket;
    // The data stage is the buffer's length, whatever wLength says.
    const SetupPacket setup{bytes[0], bytes[1], static_cast<USHORT>(bytes[2] | (bytes[3] << 8)),
                            static_cast<USHORT>(bytes[4] | (bytes[5] << 8)),
                            static_cast<USHORT>(control.TransferBufferLength)};
    return QueueControl(*buffer, control.TransferBufferLength, PlainJob(setup, &control.TransferBufferLength));
}

// --- Configurations, interfaces and pipes ------------------------------------

void FillInterface(USBD_INTERFACE_INFORMATION& info, const AlternateSetting& setting, const SelectedInterface& selection)
{
    // Writes the answer into the driver's URB without checking its size. Both callers compare the
    // entry's Length with the setting's endpoint count before they queue the job that gets here.
    info.Class = setting.interfaceClass;
    info.SubClass = setting.interfaceSubClass;
    info.Protocol = setting.interfaceProtocol;
    info.Reserved = 0;
    info.InterfaceHandle = selection.handle;
    info.NumberOfPipes = static_cast<ULONG>(selection.pipes.size());
    for (size_t i = 0; i < selection.pipes.size(); ++i) {
        const Pipe& pipe = *selection.pipes[i];
        USBD_PIPE_INFORMATION& out = info.Pipes[i];
        out.MaximumPacketSize = static_cast<USHORT>(pipe.maximumPacketSize);
        out.EndpointAddress = pipe.endpoint.address;
        out.Interval = pipe.endpoint.interval;
        out.PipeType = pipe.type;
        out.PipeHandle = pipe.handle;
    }
}

TransferResult StandardOut(UsbDeviceModel& model, UCHAR recipient, UCHAR request, USHORT value, USHORT index)
{
    // No direction or type bit and no data stage, so a bare recipient serves as the bmRequestType.
    return model.Control({recipient, request, value, index, 0}, std::span<UCHAR>());
}

// Validates everything the URB claims before anything is queued, so a malformed request never
// reaches the device. The job then talks to the device first and changes the host's pipes and
// handles only once that has succeeded.
NTSTATUS UrbRequest::SelectConfiguration()
{
    constexpr size_t kHeader = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    if (TooShort(kHeader)) {
        return ShortUrb(kHeader);
    }
    _URB_SELECT_CONFIGURATION& select = m_urb->UrbSelectConfiguration;
    State* state = &m_state;

    if (select.ConfigurationDescriptor == nullptr) {
        // Unconfigure the function; the device leaves its configuration with
        // the last function that had one.
        return QueueControl(nullptr, 0, [state](Transfer& transfer, UsbDeviceModel& model) {
            Function& function = *transfer.function;
            Device& device = *function.device;
            // The functions of one device share its configuration, so it may be dropped only when
            // no other function still holds a configuration handle.
            const bool othersConfigured = std::any_of(device.functions.begin(), device.functions.end(),
                                                      [&](const Function* other) {
                                                          return other != &function &&
                                                                 other->configurationHandle != nullptr;
                                                      });
            TransferResult result{Handshake::Ack, 0};
            if (!othersConfigured && device.configurationValue != 0) {
                result = StandardOut(model, kRecipientDevice, USB_REQUEST_SET_CONFIGURATION, 0, 0);
                if (result.handshake == Handshake::Ack) {
                    device.configurationValue = 0;
                    device.alternate.clear();
                }
            } else {
                // Others still use the device, so only this function's interfaces go back to
                // setting 0. Interfaces already there are skipped, and after the first failure no
                // further request is sent.
                for (UCHAR number : function.description.interfaces) {
                    if (device.alternate[number] != 0 && result.handshake == Handshake::Ack) {
                        result = StandardOut(model, kRecipientInterface, USB_REQUEST_SET_INTERFACE, 0, number);
                        if (result.handshake == Handshake::Ack) {
                            device.alternate[number] = 0;
                        }
                    }
                }
            }
            // The host side is torn down whatever the device answered. The function ends up
            // unconfigured, and the URB still reports the device's failure.
            state->CloseAllPipes(function);
            function.configurationHandle = nullptr;
            EndControl(transfer, result, {}, nullptr);
        });
    }

    const USB_CONFIGURATION_DESCRIPTOR& descriptor = *select.ConfigurationDescriptor;
    const Device& device = *m_function->device;
    // `info` points into the driver's URB and `setting` into the device's parsed configuration.
    // The job uses both later, so both have to stay in place until it has run.
    struct Choice {
        PUSBD_INTERFACE_INFORMATION info;
        const AlternateSetting* setting;
    };
    std::vector<Choice> choices;
    size_t offset = kHeader;
    // Entries follow each other at distances given by their own Length. For each one the fixed
    // part must fit before Length is read, Length must cover that fixed part, and the whole entry
    // must fit before the walk moves on.
    for (UCHAR i = 0; i < descriptor.bNumInterfaces; ++i) {
        constexpr size_t kInfoHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
        if (TooShort(offset + kInfoHeader)) {
            return ShortUrb(offset + kInfoHeader);
        }
        auto info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(m_urb) + offset);
        if (info->Length < kInfoHeader) {
            return CompleteNow(USBD_STATUS_BUFFER_TOO_SMALL);
        }
        if (TooShort(offset + info->Length)) {
            return ShortUrb(offset + info->Length);
        }
        const AlternateSetting* setting = device.configuration.Find(info->InterfaceNumber, info->AlternateSetting);
        // A setting that exists but belongs to another function is answered as not found, so a
        // driver cannot select its neighbour's interfaces.
        if (setting == nullptr || !m_function->Owns(info->InterfaceNumber)) {
            return CompleteNow(USBD_STATUS_INTERFACE_NOT_FOUND);
        }
        // The room needed follows from the endpoints of the device's setting, not from the
        // NumberOfPipes the driver wrote, because the job fills in one entry per pipe.
        if (info->Length < GET_USBD_INTERFACE_SIZE(setting->endpoints.size())) {
            return CompleteNow(USBD_STATUS_BUFFER_TOO_SMALL);
        }
        choices.push_back({info, setting});
        offset += info->Length;
    }
    if (descriptor.bConfigurationValue != device.configuration.value) {
        return CompleteNow(USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
    }

    const UCHAR value = descriptor.bConfigurationValue;
    PURB urb = m_urb;
    return QueueControl(nullptr, 0, [state, choices, value, urb](Transfer& transfer, UsbDeviceModel& model) {
        Function& function = *transfer.function;
        Device& device = *function.device;
        TransferResult result{Handshake::Ack, 0};
        // Another function may have configured the device already. SET_CONFIGURATION is then left
        // out, as it would reset the settings that function has chosen.
        if (device.configurationValue == 0) {
            result = StandardOut(model, kRecipientDevice, USB_REQUEST_SET_CONFIGURATION, value, 0);
            if (result.handshake != Handshake::Ack) {
                EndControl(transfer, result, {}, nullptr);
                return;
            }
            device.configurationValue = value;
            // SET_CONFIGURATION puts every interface on setting 0. An interface missing from the
            // map reads as 0, so clearing it says just that.
            device.alternate.clear();
        }
        for (const Choice& choice : choices) {
            const UCHAR number = choice.setting->number;
            // Only a real change is sent. After a fresh SET_CONFIGURATION, interfaces wanted at
            // setting 0 need no request.
            if (device.alternate[number] != choice.setting->alternate) {
                result = StandardOut(model, kRecipientInterface, USB_REQUEST_SET_INTERFACE, choice.setting->alternate,
                                     number);
                // Pipes and handles are still as they were at this point, while `alternate` keeps
                // the changes the device has already accepted. A later attempt therefore sends
                // only what still differs.
                if (result.handshake != Handshake::Ack) {
                    EndControl(transfer, result, {}, nullptr);
                    return;
                }
                device.alternate[number] = choice.setting->alternate;
            }
        }
        // The old pipes go before new ones are opened, and the function and each interface get new
        // handles.
        state->CloseAllPipes(function);
        function.configurationHandle = state->NewHandle();
        for (const Choice& choice : choices) {
            SelectedInterface& selection = function.selected[choice.setting->number];
            selection.handle = state->NewHandle();
            selection.pipes = state->OpenPipes(device, *choice.setting);
            FillInterface(*choice.info, *choice.setting, selection);
        }
        urb->UrbSelectConfiguration.ConfigurationHandle = function.configurationHandle;
        EndControl(transfer, result, {}, nullptr);
    });
}

NTSTATUS UrbRequest::SelectInterface()
{
    constexpr size_t kHeader = offsetof(_URB_SELECT_INTERFACE, Interface) + offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    if (TooShort(kHeader)) {
        return ShortUrb(kHeader);
    }
    _URB_SELECT_INTERFACE& select = m_urb->UrbSelectInterface;
    USBD_INTERFACE_INFORMATION& info = select.Interface;
    // The entry's own Length decides how much the URB must hold, so it is read only after the
    // fixed part has been checked.
    const size_t needed = offsetof(_URB_SELECT_INTERFACE, Interface) + info.Length;
    if (TooShort(needed)) {
        return ShortUrb(needed);
    }
    const AlternateSetting* setting = m_function->device->configuration.Find(info.InterfaceNumber, info.AlternateSetting);
    if (setting == nullptr || !m_function->Owns(info.InterfaceNumber)) {
        return CompleteNow(USBD_STATUS_INTERFACE_NOT_FOUND);
    }
    if (info.Length < GET_USBD_INTERFACE_SIZE(setting->endpoints.size())) {
        return CompleteNow(USBD_STATUS_BUFFER_TOO_SMALL);
    }
    {
        std::lock_guard guard(m_state.lock);
        // A wrong handle is answered at once only if the function can take URBs. Otherwise the
        // request goes on to QueueControl, which answers with the reason, such as a device that is
        // gone.
        if (select.ConfigurationHandle == nullptr || select.ConfigurationHandle != m_function->configurationHandle) {
            if (!RefusalLocked()) {
                return CompleteNow(USBD_STATUS_INVALID_PIPE_HANDLE);
            }
        }
    }

    State* state = &m_state;
    PUSBD_INTERFACE_INFORMATION out = &info;
    PVOID configurationHandle = select.ConfigurationHandle;
    return QueueControl(nullptr, 0, [state, setting, out, configurationHandle](Transfer& transfer,
                                                                              UsbDeviceModel& model) {
        Function& function = *transfer.function;
        // Checked again when the job runs, because a SELECT_CONFIGURATION queued earlier may have
        // replaced the handle since. The result is set by hand, as nothing was sent and there is
        // no handshake to translate.
        if (configurationHandle != function.configurationHandle) {
            transfer.finished = true;
            transfer.usbdStatus = USBD_STATUS_INVALID_PIPE_HANDLE;
            transfer.status = STATUS_INVALID_PARAMETER;
            return;
        }
        const TransferResult result =
            StandardOut(model, kRecipientInterface, USB_REQUEST_SET_INTERFACE, setting->alternate, setting->number);
        // If the device refuses, the interface keeps its old setting, pipes and handle. On success
        // only this interface's pipes are replaced, and the configuration handle stays valid.
        if (result.handshake == Handshake::Ack) {
            Device& device = *function.device;
            device.alternate[setting->number] = setting->alternate;
            state->ClosePipes(function, setting->number);
            SelectedInterface& selection = function.selected[setting->number];
            selection.handle = state->NewHandle();
            selection.pipes = state->OpenPipes(device, *setting);
            FillInterface(*out, *setting, selection);
        }
        EndControl(transfer, result, {}, nullptr);
    });
}

// ABORT_PIPE cancels what the pipe holds and comes back after it. The reset
// requests clear the host's halt (and restart isochronous scheduling); the
// stall is cleared on the device with CLEAR_FEATURE(ENDPOINT_HALT), which an
// isochronous endpoint does not have.
NTSTATUS UrbRequest::PipeRequest()
{
    if (TooShort(sizeof(_URB_PIPE_REQUEST))) {
        return ShortUrb(sizeof(_URB_PIPE_REQUEST));
    }
    // Copied out so that the choices below work on one value.
    const USHORT function = m_urb->UrbHeader.Function;
    std::shared_ptr<Pipe> pipe;
    std::optional<Refusal> answer;  // answered at once: a refusal, or a reset with nothing to send
    {
        std::lock_guard guard(m_state.lock);
        answer = RefusalLocked();
        if (!answer) {
            pipe = m_function->FindPipe(m_urb->UrbPipeRequest.PipeHandle);
            if (pipe == nullptr) {
                answer = Refusal{USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER};
            }
        }
        if (!answer && function == URB_FUNCTION_ABORT_PIPE) {
            // The transfers are only marked and listed, not taken off the queue. The flag skips
            // those already listed by CancelUrb or an earlier abort.
            for (Transfer* transfer : pipe->queue) {
                if (!transfer->cancelRequested) {
                    transfer->cancelRequested = true;
                    m_state.cancelled.push_back(transfer);
                }
            }
            // The abort has no work of its own. It is a finished transfer in the deferred list,
            // registered like any other, so its IRP pends too.
            auto abort = std::make_unique<Transfer>();
            abort->kind = TransferKind::Immediate;
            abort->finished = true;
            abort->usbdStatus = USBD_STATUS_SUCCESS;
            abort->status = STATUS_SUCCESS;
            m_state.deferred.push_back(abort.get());
            RegisterLocked(std::move(abort));
            return STATUS_PENDING;
        }
        const bool clearsDevice = function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL ||
                                  function == URB_FUNCTION_SYNC_CLEAR_STALL;
        // Cases with nothing to send to the device. SYNC_RESET_PIPE always ends here, and the two
        // clearing functions do for an isochronous pipe. SYNC_CLEAR_STALL on such a pipe succeeds
        // without changing anything.
        if (!answer && (!clearsDevice || pipe->type == UsbdPipeTypeIsochronous)) {
            if (function != URB_FUNCTION_SYNC_CLEAR_STALL) {
                pipe->halted = false;
                // The ASAP position starts over only when no transfer is queued. With some still
                // queued it is kept, so the next ASAP transfer still follows on from them.
                if (pipe->queue.empty()) {
                    pipe->nextAsap = 0;
                }
            }
            answer = Refusal{USBD_STATUS_SUCCESS, STATUS_SUCCESS};
        }
    }
    // Completed after the lock is released, as in BulkOrInterrupt.
    if (answer) {
        return CompleteNow(answer->usbd, answer->status);
    }
    const bool resetHost = function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    // The job shares ownership of the pipe, so the pointer stays valid even if the pipe is closed
    // before the job runs.
    return QueueControl(nullptr, 0, [pipe, resetHost](Transfer& transfer, UsbDeviceModel& model) {
        const TransferResult result = StandardOut(model, kRecipientEndpoint, USB_REQUEST_CLEAR_FEATURE,
                                                  USB_FEATURE_ENDPOINT_STALL, pipe->endpoint.address);
        // The host's halt is lifted only after the device has accepted the request, and only for
        // the combined function. SYNC_CLEAR_STALL leaves `halted` as it is.
        if (result.handshake == Handshake::Ack && resetHost) {
            pipe->halted = false;
        }
        EndControl(transfer, result, {}, nullptr);
    });
}

}  // namespace

NTSTATUS HostController::State::SubmitUrb(const std::shared_ptr<Function>& function, PIRP irp)
{
    // The submit IOCTL carries the URB in Argument1 of the current stack location. It may be null,
    // which Dispatch answers.
    auto urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    return UrbRequest(*this, function, irp, urb).Dispatch();
}

}  // namespace platform::usb
