// The isochronous streams: feedback (IN), capture (IN) and playback (OUT).
//
// Each stream owns up to ten transfer contexts (request, URB, buffer) made
// when it starts; the completion routines rebuild a context's URB and send
// it again, so nothing on this path allocates, waits or logs in the normal
// case. Completions run at DISPATCH_LEVEL on any processor: playback and
// capture under their direction's lock of the client router's stream-lock
// pair (the lock that guards what the router hands them), feedback under
// FeedbackLock.
// Every routine returns STATUS_MORE_PROCESSING_REQUIRED: the requests belong
// to the engine until the stream is freed.
#include "cntrldrv.h"
#include "sample_pack.h"

static IO_COMPLETION_ROUTINE FeedbackComplete;
static IO_COMPLETION_ROUTINE CaptureComplete;
static IO_COMPLETION_ROUTINE PlaybackComplete;

// Sends a context's URB down in its own request. Isochronous URBs always pend;
// a refusal completes the request through the completion routine.
static VOID
SendTransfer(
    PTRANSFER_CONTEXT Context,
    PIO_COMPLETION_ROUTINE Routine
    )
{
    PUSB_STREAM stream = Context->Stream;
    PIRP irp = Context->Irp;
    PIO_STACK_LOCATION next;

    IoReuseIrp(irp, STATUS_SUCCESS);
    next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Context->Urb;
    IoSetCompletionRoutine(irp, Routine, Context, TRUE, TRUE, TRUE);
    InterlockedExchange(&Context->State, TRANSFER_PENDING);
    IoCallDriver(stream->Engine->LowerDevice, irp);
}

// Fills the URB header and transfer fields common to every stream URB. The
// first URB of a direction may carry the planned start frame (see StartFrameOf).
static VOID
BuildIsoUrb(
    PTRANSFER_CONTEXT Context,
    ULONG Flags,
    ULONG Length,
    ULONG Packets,
    ULONG StartFrame
    )
{
    PURB urb = Context->Urb;
    struct _URB_ISOCH_TRANSFER* iso = &urb->UrbIsochronousTransfer;

    RtlZeroMemory(urb, GET_ISO_URB_SIZE(Packets));
    urb->UrbHeader.Length = GET_ISO_URB_SIZE(Packets);
    urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso->PipeHandle = Context->Stream->Pipe->PipeHandle;
    iso->TransferFlags = Flags | (StartFrame == 0 ? USBD_START_ISO_TRANSFER_ASAP : 0);
    iso->TransferBuffer = Context->Buffer;
    iso->TransferBufferLength = Length;
    iso->NumberOfPackets = Packets;
    iso->StartFrame = StartFrame;
}

// The first URB of a direction starts at the planned frame when that still
// lies 4 to 64 frames ahead (otherwise the start notes the miss); every other
// URB (and any URB built above PASSIVE_LEVEL, where the frame number cannot
// be read) starts as soon as possible. 0 means as soon as possible.
static ULONG
StartFrameOf(
    CUsbCommon* Engine,
    BOOLEAN* FirstUrb
    )
{
    ULONG current;

    if (!*FirstUrb) {
        return 0;
    }
    *FirstUrb = FALSE;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || !NT_SUCCESS(Engine->UsbGetCurrentFrameNumber(&current))) {
        return 0;
    }
    if (Engine->PlannedStartFrame - current - 4 <= 60 && Engine->PlannedStartFrame != 0) {
        return Engine->PlannedStartFrame;
    }
    Engine->StartFrameMissed = TRUE;
    return 0;
}

static VOID
BuildFeedbackUrb(
    PTRANSFER_CONTEXT Context
    )
{
    *reinterpret_cast<PULONG>(Context->Buffer) = 0;
    BuildIsoUrb(Context, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, FEEDBACK_PACKET_BYTES, 1, 0);
    Context->Urb->UrbIsochronousTransfer.IsoPacket[0].Offset = 0;
}

static VOID
BuildCaptureUrb(
    PTRANSFER_CONTEXT Context,
    ULONG StartFrame
    )
{
    BuildIsoUrb(Context, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, CAPTURE_URB_BYTES,
                STREAM_PACKETS_PER_URB, StartFrame);
    for (ULONG i = 0; i < STREAM_PACKETS_PER_URB; i++) {
        Context->Urb->UrbIsochronousTransfer.IsoPacket[i].Offset = i * CAPTURE_PACKET_BYTES;
    }
}

// Builds a playback URB from the packet table the previous build computed
// and computes the next one. The buffer is left as it is: the pack that
// follows writes every frame, as audio or as silence. Under the playback lock
// (or before the stream runs).
static VOID
BuildPlaybackUrb(
    CUsbCommon* Engine,
    PTRANSFER_CONTEXT Context,
    ULONG StartFrame
    )
{
    ULONG offset = 0;

    for (ULONG i = 0; i < STREAM_PACKETS_PER_URB; i++) {
        Context->PacketOffsets[i] = offset;
        offset += Engine->NextPacketFrames[i] * STREAM_WIRE_BYTES_PER_FRAME;
    }
    Context->Frames = Engine->NextTotal;
    BuildIsoUrb(Context, 0, Context->Frames * STREAM_WIRE_BYTES_PER_FRAME, STREAM_PACKETS_PER_URB, StartFrame);
    for (ULONG i = 0; i < STREAM_PACKETS_PER_URB; i++) {
        Context->Urb->UrbIsochronousTransfer.IsoPacket[i].Offset = Context->PacketOffsets[i];
    }
    Engine->ComputeNextPacketTable();
    Context->NextFrames = Engine->NextTotal;
}

// The same URB again: same frames, same offsets, same data.
static VOID
RebuildPlaybackUrbUnchanged(
    PTRANSFER_CONTEXT Context
    )
{
    BuildIsoUrb(Context, 0, Context->Frames * STREAM_WIRE_BYTES_PER_FRAME, STREAM_PACKETS_PER_URB, 0);
    for (ULONG i = 0; i < STREAM_PACKETS_PER_URB; i++) {
        Context->Urb->UrbIsochronousTransfer.IsoPacket[i].Offset = Context->PacketOffsets[i];
    }
}

// Takes frames from the playback FIFO's periods into the URB's buffer; the
// frames the FIFO does not cover go out as silence.
static VOID
PackPlayback(
    CUsbCommon* Engine,
    PTRANSFER_CONTEXT Context
    )
{
    PFRAME_FIFO fifo = &Engine->PlaybackFifo;
    ULONG bufferSize = Engine->StreamBufferSize;
    ULONG remaining = Context->Frames;
    PUCHAR out = Context->Buffer;

    if (FifoReadAvailable(fifo) == 0) {
        Engine->PlaybackStaging = 0;
        Engine->Counters.PlaybackUnderruns++;
    }
    while (remaining != 0) {
        PVOID first;
        PVOID second;
        int32_t firstCount;
        int32_t secondCount;
        ULONG take;

        if (FifoGetReadRegions(fifo, 1, &first, &firstCount, &second, &secondCount) == 0) {
            break;
        }
        NT_ASSERT(Engine->PlaybackStaging < bufferSize);
        take = bufferSize - Engine->PlaybackStaging;
        if (take > remaining) {
            take = remaining;
        }
        PackSamples24(out, static_cast<const LONG*>(first) + Engine->PlaybackStaging * STREAM_CHANNELS,
                      take * STREAM_CHANNELS);
        out += take * STREAM_WIRE_BYTES_PER_FRAME;
        remaining -= take;
        Engine->PlaybackStaging += take;
        Engine->Counters.PlaybackFrames += take;
        if (Engine->PlaybackStaging == bufferSize) {
            Engine->PlaybackStaging = 0;
            FifoAdvanceRead(fifo, 1);
        }
    }
    RtlZeroMemory(out, remaining * STREAM_WIRE_BYTES_PER_FRAME);
    Engine->Counters.PlaybackSilentFrames += remaining;
}

// Unpacks whole frames into the capture FIFO's periods, or silence for
// them when Source is NULL; a full FIFO drops the rest. *Period is the
// period being filled, kept across the packets of a URB (NULL until one is
// taken from the FIFO): a period is looked up once, not once a packet.
static VOID
UnpackCapture(
    CUsbCommon* Engine,
    PLONG* Period,
    const UCHAR* Source,
    ULONG Frames
    )
{
    PFRAME_FIFO fifo = &Engine->CaptureFifo;
    ULONG bufferSize = Engine->StreamBufferSize;

    while (Frames != 0) {
        ULONG take;

        if (*Period == NULL) {
            PVOID first;
            PVOID second;
            int32_t firstCount;
            int32_t secondCount;

            if (FifoGetWriteRegions(fifo, 1, &first, &firstCount, &second, &secondCount) == 0) {
                Engine->Counters.CaptureFramesDropped += Frames;
                Engine->CaptureDeviceFrames += Frames;
                return;
            }
            *Period = static_cast<PLONG>(first);
        }
        NT_ASSERT(Engine->CaptureStaging < bufferSize);
        take = bufferSize - Engine->CaptureStaging;
        if (take > Frames) {
            take = Frames;
        }
        if (Source != NULL) {
            UnpackSamples24(*Period + Engine->CaptureStaging * STREAM_CHANNELS, Source, take * STREAM_CHANNELS);
            Source += take * STREAM_WIRE_BYTES_PER_FRAME;
        } else {
            RtlZeroMemory(*Period + Engine->CaptureStaging * STREAM_CHANNELS, take * STREAM_PERIOD_BYTES_PER_FRAME);
        }
        Frames -= take;
        Engine->CaptureStaging += take;
        Engine->CaptureDeviceFrames += take;
        Engine->Counters.CaptureFrames += take;
        if (Engine->CaptureStaging == bufferSize) {
            Engine->CaptureStaging = 0;
            FifoAdvanceWrite(fifo, 1);
            *Period = NULL;
            Engine->CapturePeriodEndFrames = Engine->CaptureDeviceFrames;
            Engine->Counters.CapturePeriods++;
            Engine->CapturePeriodReady = TRUE;
        }
    }
}

// The frames the device made over `Microframes` whose packets never came:
// its rate as the feedback last told it (the nominal rate before any), the
// fraction left over carried to the next estimate. The stream's time begins
// with the first frame that came: nothing is lost before it. Under the
// capture lock.
static ULONG
LostCaptureFrames(
    CUsbCommon* Engine,
    ULONG Microframes
    )
{
    KIRQL irql;
    ULONGLONG perMicroframe;
    ULONGLONG total;

    if (Engine->CaptureDeviceFrames == 0) {
        return 0;
    }

    // Lock order: capture lock, then feedback lock (as playback takes it).
    KeAcquireSpinLock(&Engine->FeedbackLock, &irql);
    perMicroframe = Engine->AcceptedFeedback;
    KeReleaseSpinLock(&Engine->FeedbackLock, irql);
    if (perMicroframe == 0) {
        perMicroframe = (static_cast<ULONGLONG>(ReadULongNoFence(&Engine->StreamRate)) << 16) / MICROFRAMES_PER_SECOND;
    }
    total = Engine->CaptureLostFraction + perMicroframe * Microframes;
    Engine->CaptureLostFraction = static_cast<ULONG>(total & 0xFFFF);
    Engine->Counters.CaptureLostFrames += total >> 16;
    return static_cast<ULONG>(total >> 16);
}

// Every complete period in the capture FIFO goes to the clients. Under the
// capture lock.
static ULONG
HandCapturePeriods(
    CUsbCommon* Engine
    )
{
    PFRAME_FIFO fifo = &Engine->CaptureFifo;
    ULONG bufferSize = Engine->StreamBufferSize;
    ULONG periods = 0;
    PVOID first;
    PVOID second;
    int32_t firstCount;
    int32_t secondCount;

    while (FifoGetReadRegions(fifo, 1, &first, &firstCount, &second, &secondCount) == 1) {
        Engine->Router.DistributeCapture(static_cast<const LONG*>(first), bufferSize, Engine->StatusPage);
        FifoAdvanceRead(fifo, 1);
        periods++;
    }
    return periods;
}

// Mixes periods until the playback FIFO covers a URB of Frames frames. A
// URB never spans more than 16 periods; a FIFO with no free element ends it.
// Under the playback lock.
static VOID
MixForUrb(
    CUsbCommon* Engine,
    ULONG Frames
    )
{
    ULONG bufferSize = Engine->StreamBufferSize;

    for (ULONG mixed = 0; mixed < 16; mixed++) {
        ULONG held = static_cast<ULONG>(FifoReadAvailable(&Engine->PlaybackFifo)) * bufferSize;

        if (held >= Engine->PlaybackStaging + Frames ||
            !Engine->Router.MixPlayback(&Engine->PlaybackFifo, bufferSize, Engine->StatusPage)) {
            break;
        }
    }
}

// The received packets of a capture URB into the capture FIFO. A packet
// the host missed, and every URB that never came back between the last one
// and this (a gap in their bus frames), goes in as silence of the length
// the device made meanwhile, so the stream keeps the device's time.
// Under the capture lock.
_IRQL_requires_(DISPATCH_LEVEL)
VOID
CUsbCommon::UnpackCaptureUrb(
    PTRANSFER_CONTEXT Context
    )
{
    struct _URB_ISOCH_TRANSFER* iso = &Context->Urb->UrbIsochronousTransfer;
    PLONG period = NULL;
    ULONG missed;

    if (iso->NumberOfPackets != STREAM_PACKETS_PER_URB) [[unlikely]] {
        return;
    }
    // A URB covers one bus frame. One that begins before the expected frame
    // (an earlier URB completing late) or far beyond it (a stream held or
    // restarted) is not a loss: the count goes on from it.
    missed = iso->StartFrame - CaptureNextBusFrame;
    if (CaptureBusFrameKnown && missed != 0 && missed <= CAPTURE_LOST_URB_LIMIT) [[unlikely]] {
        UnpackCapture(this, &period, NULL, LostCaptureFrames(this, missed * STREAM_PACKETS_PER_URB));
    }
    if (!CaptureBusFrameKnown || static_cast<LONG>(missed) >= 0) {
        CaptureNextBusFrame = iso->StartFrame + 1;
        CaptureBusFrameKnown = TRUE;
    }
    for (ULONG i = 0; i < STREAM_PACKETS_PER_URB; i++) {
        ULONG length = iso->IsoPacket[i].Length;

        if (USBD_ERROR(iso->IsoPacket[i].Status)) [[unlikely]] {
            Counters.CaptureBadPackets++;
            UnpackCapture(this, &period, NULL, LostCaptureFrames(this, 1));
            continue;
        }
        // The device's length: never past the packet's slot, whole frames only.
        if (length > CAPTURE_PACKET_BYTES) [[unlikely]] {
            length = CAPTURE_PACKET_BYTES;
        }
        if (length % STREAM_WIRE_BYTES_PER_FRAME != 0) [[unlikely]] {
            Counters.CaptureTruncatedBytes += length % STREAM_WIRE_BYTES_PER_FRAME;
            length -= length % STREAM_WIRE_BYTES_PER_FRAME;
        }
        UnpackCapture(this, &period, Context->Buffer + i * CAPTURE_PACKET_BYTES, length / STREAM_WIRE_BYTES_PER_FRAME);
    }
}

// The next playback URB of a context: packet table, then audio from the
// playback FIFO. Under the playback lock.
_IRQL_requires_(DISPATCH_LEVEL)
VOID
CUsbCommon::FillPlaybackUrb(
    PTRANSFER_CONTEXT Context,
    ULONG StartFrame
    )
{
    BuildPlaybackUrb(this, Context, StartFrame);
    MixForUrb(this, Context->Frames);
    PackPlayback(this, Context);
}

// One URB less in flight; the last one wakes the stop that waits for it.
// A stream the retirement leaves with fewer than two URBs cannot carry audio
// without gaps: with RestartIfThin (the stream was running on, not stopped
// and not on a device that is gone) the engine is asked to restart it. The
// stream, and once a teardown has waited for it the engine too, may be freed
// as soon as the event is set: nothing after it touches either.
_IRQL_requires_max_(DISPATCH_LEVEL)
static VOID
RetireTransfer(
    PTRANSFER_CONTEXT Context,
    BOOLEAN RestartIfThin
    )
{
    PUSB_STREAM stream = Context->Stream;
    CUsbCommon* engine = stream->Engine;
    LONG remaining;

    InterlockedIncrement64(reinterpret_cast<volatile LONG64*>(&engine->Counters.Retired));
    remaining = InterlockedDecrement(&stream->InFlight);
    NT_ASSERT(remaining >= 0);
    if (remaining < 2 && RestartIfThin && ReadNoFence(&stream->Stopping) == 0 &&
        ReadNoFence(&engine->Stopping) == 0) [[unlikely]] {
        engine->QueueStreamRestart();
    }
    if (remaining == 0) {
        if (stream->Kind == StreamPlayback) {
            WriteBooleanNoFence(&engine->PlaybackRunning, FALSE);
        } else if (stream->Kind == StreamCapture) {
            WriteBooleanNoFence(&engine->CaptureRunning, FALSE);
        }
        KeSetEvent(&stream->Idle, IO_NO_INCREMENT, FALSE);
    }
}

// Whether a completed request may be used again: TRUE to process it.
static BOOLEAN
MayProcess(
    PUSB_STREAM Stream,
    PIRP Irp,
    PURB Urb
    )
{
    NTSTATUS status = Irp->IoStatus.Status;
    USBD_STATUS urbStatus = Urb->UrbHeader.Status;

    if (ReadNoFence(&Stream->Stopping) != 0 || ReadNoFence(&Stream->Engine->Stopping) != 0 ||
        ReadBooleanNoFence(&Irp->Cancel) || status == STATUS_DEVICE_NOT_CONNECTED) {
        return FALSE;
    }
    if (NT_SUCCESS(status) && status != STATUS_CANCELLED) {
        return TRUE;
    }
    // Every packet failed (late, lost, or not reached): Windows fails the
    // request as a whole, yet only those packets are lost. The routines look
    // at the packets' own statuses for a device that has gone.
    if (urbStatus == USBD_STATUS_ISOCH_REQUEST_FAILED) {
        return TRUE;
    }
    // Packets the controller never reached: the request is fine to reuse.
    if (urbStatus == USBD_STATUS_CANCELED) {
        for (ULONG i = 0; i < Urb->UrbIsochronousTransfer.NumberOfPackets; i++) {
            if (Urb->UrbIsochronousTransfer.IsoPacket[i].Status == USBD_STATUS_ISO_NOT_ACCESSED_BY_HW) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

// What every completion routine does first: the request is the engine's
// again, so a stop from here on leaves it alone and the routine sees the
// stop. FALSE, with the transfer retired, when it is not to be used again;
// one the stack failed while the stream runs on counts toward a restart.
_IRQL_requires_max_(DISPATCH_LEVEL)
static BOOLEAN
TakeBackTransfer(
    PTRANSFER_CONTEXT Context,
    PIRP Irp
    )
{
    InterlockedExchange(&Context->State, TRANSFER_OWNED);
    if (!MayProcess(Context->Stream, Irp, Context->Urb)) [[unlikely]] {
        RetireTransfer(Context, !ReadBooleanNoFence(&Irp->Cancel) &&
                                    Irp->IoStatus.Status != STATUS_DEVICE_NOT_CONNECTED &&
                                    Irp->IoStatus.Status != STATUS_CANCELLED);
        return FALSE;
    }
    return TRUE;
}

static NTSTATUS
FeedbackComplete(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp,
    PVOID ContextPointer
    )
{
    PTRANSFER_CONTEXT context = static_cast<PTRANSFER_CONTEXT>(ContextPointer);
    CUsbCommon* engine = context->Stream->Engine;
    struct _URB_ISOCH_TRANSFER* iso = &context->Urb->UrbIsochronousTransfer;
    KIRQL irql;

    UNREFERENCED_PARAMETER(DeviceObject);
    if (!TakeBackTransfer(context, Irp)) [[unlikely]] {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Only a whole 4-byte value from a good packet counts.
    if (!USBD_ERROR(iso->IsoPacket[0].Status) && iso->IsoPacket[0].Length == FEEDBACK_PACKET_BYTES) {
        ULONG value = *reinterpret_cast<PULONG>(context->Buffer);

        KeAcquireSpinLock(&engine->FeedbackLock, &irql);
        engine->TakeFeedbackValue(value);
        KeReleaseSpinLock(&engine->FeedbackLock, irql);
    }
    BuildFeedbackUrb(context);
    SendTransfer(context, FeedbackComplete);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static NTSTATUS
CaptureComplete(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp,
    PVOID ContextPointer
    )
{
    PTRANSFER_CONTEXT context = static_cast<PTRANSFER_CONTEXT>(ContextPointer);
    CUsbCommon* engine = context->Stream->Engine;
    struct _URB_ISOCH_TRANSFER* iso = &context->Urb->UrbIsochronousTransfer;
    KIRQL irql;
    LONG completions;
    ULONG handed = 0;
    CHILD_PERIOD_CLOCK clock;
    PIRP notify;

    UNREFERENCED_PARAMETER(DeviceObject);
    if (!TakeBackTransfer(context, Irp)) [[unlikely]] {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // A device that is gone or silent ends the stream; a transaction error
    // or a late packet only loses that packet.
    for (ULONG i = 0; i < iso->NumberOfPackets && i < STREAM_PACKETS_PER_URB; i++) {
        USBD_STATUS packetStatus = iso->IsoPacket[i].Status;
        if (packetStatus == USBD_STATUS_DEV_NOT_RESPONDING || packetStatus == USBD_STATUS_DEVICE_GONE) [[unlikely]] {
            // A device that stopped answering for a while may answer again:
            // once too few URBs are left to carry the stream, the engine
            // restarts it. A device that is gone is left to removal.
            RetireTransfer(context, packetStatus == USBD_STATUS_DEV_NOT_RESPONDING);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    }

    completions = InterlockedIncrement(&engine->CompletionCounter);
    KeAcquireSpinLock(engine->Router.DirectionLock(CLIENT_DIRECTION_INPUT), &irql);
    if (engine->CaptureHeld) [[unlikely]] {
        // A start still unsure of its streams' first frame: nothing goes on.
        engine->CaptureHeldCompletions++;
    } else {
        engine->UnpackCaptureUrb(context);
    }
    if (engine->CapturePeriodReady) {
        engine->CapturePeriodReady = FALSE;
        handed = HandCapturePeriods(engine) * engine->StreamBufferSize;
    }
    // Every whole period went on: the frames handed end where the last one
    // did, and the device has made the rest of what came since.
    clock.Size = sizeof(clock);
    clock.Version = CHILD_PERIOD_CLOCK_VERSION;
    clock.HandedFrame = engine->CapturePeriodEndFrames;
    clock.ReceivedFrame = engine->CaptureDeviceFrames;
    AdvancePeriodCallbacks(engine->DeviceState, CLIENT_DIRECTION_INPUT, handed, &clock);
    notify = CompleteNotifyRequest(engine);
    // The page is user memory: a value the ASIO driver left negative does
    // not keep counting down.
    if (completions % 10 == 0 && engine->StatusPage != NULL && ReadNoFence(&engine->StatusPage->AsioAliveCountdown) > 0) {
        InterlockedDecrement(&engine->StatusPage->AsioAliveCountdown);
    }
    KeReleaseSpinLock(engine->Router.DirectionLock(CLIENT_DIRECTION_INPUT), irql);
    // Completing runs the I/O manager and whatever waits on the request:
    // never with the capture lock held.
    if (notify != NULL) {
        CompleteRequest(notify, STATUS_SUCCESS, sizeof(CNTRL_NOTIFY_BLOCK));
    }

    BuildCaptureUrb(context, 0);
    SendTransfer(context, CaptureComplete);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A packet the host controller never put on the bus in time: the host was
// late, not the device.
static BOOLEAN
PacketWasLate(
    USBD_STATUS Status
    )
{
    return Status == USBD_STATUS_ISO_NOT_ACCESSED_BY_HW || Status == USBD_STATUS_ISO_NOT_ACCESSED_LATE ||
           Status == USBD_STATUS_ISO_NA_LATE_USBPORT || Status == USBD_STATUS_NOT_ACCESSED;
}

static NTSTATUS
PlaybackComplete(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp,
    PVOID ContextPointer
    )
{
    PTRANSFER_CONTEXT context = static_cast<PTRANSFER_CONTEXT>(ContextPointer);
    CUsbCommon* engine = context->Stream->Engine;
    struct _URB_ISOCH_TRANSFER* iso = &context->Urb->UrbIsochronousTransfer;
    BOOLEAN allFailed = iso->NumberOfPackets != 0;
    BOOLEAN deviceFailed = FALSE;
    KIRQL irql;

    UNREFERENCED_PARAMETER(DeviceObject);
    if (!TakeBackTransfer(context, Irp)) [[unlikely]] {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    for (ULONG i = 0; i < iso->NumberOfPackets; i++) {
        if (!USBD_ERROR(iso->IsoPacket[i].Status)) {
            allFailed = FALSE;
            break;
        }
        if (!PacketWasLate(iso->IsoPacket[i].Status)) {
            deviceFailed = TRUE;
        }
    }

    if (allFailed && deviceFailed && context->Resends == PLAYBACK_RESEND_LIMIT) [[unlikely]] {
        // The device has not taken this audio however often it went: it is
        // given up. A device that stopped answering may answer again, so a
        // stream left too thin is restarted; one that is gone is left to
        // removal.
        BOOLEAN deviceGone = FALSE;
        for (ULONG i = 0; i < iso->NumberOfPackets; i++) {
            if (iso->IsoPacket[i].Status == USBD_STATUS_DEVICE_GONE) {
                deviceGone = TRUE;
            }
        }
        InterlockedIncrement64(reinterpret_cast<volatile LONG64*>(&engine->Counters.PlaybackGivenUp));
        RetireTransfer(context, !deviceGone);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    KeAcquireSpinLock(engine->Router.DirectionLock(CLIENT_DIRECTION_OUTPUT), &irql);
    if (allFailed) [[unlikely]] {
        // Nothing of it reached the device: the same audio goes again. Only
        // the device's failures count toward giving it up: a host that was
        // late never asked the device, and the URB goes as soon as possible.
        engine->Counters.PlaybackResent++;
        if (deviceFailed) {
            context->Resends++;
        }
        RebuildPlaybackUrbUnchanged(context);
    } else {
        context->Resends = 0;
        // The render streams' clock: the frames the device just took.
        AdvancePeriodCallbacks(engine->DeviceState, CLIENT_DIRECTION_OUTPUT, context->Frames);
        engine->FillPlaybackUrb(context, 0);
    }
    // Sent before the lock is dropped: URBs are built from the FIFO and the
    // packet table in lock order, and the host controller schedules them in
    // the order they arrive, so a URB built later must not overtake this one
    // on another processor.
    SendTransfer(context, PlaybackComplete);
    KeReleaseSpinLock(engine->Router.DirectionLock(CLIENT_DIRECTION_OUTPUT), irql);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

//
// Stream objects.
//

static PUSB_STREAM
CreateStream(
    CUsbCommon* Engine,
    STREAM_KIND Kind,
    PUSBD_PIPE_INFORMATION Pipe,
    ULONG Count
    )
{
    PUSB_STREAM stream;
    CCHAR stackSize = static_cast<CCHAR>(Engine->LowerDevice->StackSize + 1);
    ULONG packets = Kind == StreamFeedback ? 1 : STREAM_PACKETS_PER_URB;

    stream = static_cast<PUSB_STREAM>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(USB_STREAM), TAG_USB));
    if (stream == NULL) {
        return NULL;
    }
    stream->Engine = Engine;
    stream->Kind = Kind;
    stream->Pipe = Pipe;
    stream->DeviceObject = Engine->Pdo;
    KeInitializeEvent(&stream->Idle, NotificationEvent, FALSE);
    if (Kind == StreamFeedback) {
        stream->FeedbackValues = static_cast<PULONG>(
            ExAllocatePoolZero(NonPagedPoolNx, STREAM_URBS * sizeof(ULONG), TAG_FEEDBACK));
        if (stream->FeedbackValues == NULL) {
            ExFreePoolWithTag(stream, TAG_USB);
            return NULL;
        }
    }
    for (ULONG k = 0; k < Count; k++) {
        PTRANSFER_CONTEXT context =
            static_cast<PTRANSFER_CONTEXT>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(TRANSFER_CONTEXT), TAG_USB));
        if (context == NULL) {
            break;
        }
        context->Index = k;
        context->Stream = stream;
        context->Urb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPoolNx, GET_ISO_URB_SIZE(packets), TAG_USB));
        context->Irp = IoAllocateIrp(stackSize, FALSE);
        if (context->Urb == NULL || context->Irp == NULL) {
            if (context->Urb != NULL) {
                ExFreePoolWithTag(context->Urb, TAG_USB);
            }
            if (context->Irp != NULL) {
                IoFreeIrp(context->Irp);
            }
            ExFreePoolWithTag(context, TAG_USB);
            break;
        }
        switch (Kind) {
        case StreamPlayback:
            context->Buffer = Engine->TransferBuffers + k * PLAYBACK_BUFFER_BYTES;
            context->BufferBytes = PLAYBACK_BUFFER_BYTES;
            break;
        case StreamCapture:
            context->Buffer = Engine->TransferBuffers + PLAYBACK_BUFFER_COUNT * PLAYBACK_BUFFER_BYTES +
                              k * CAPTURE_BUFFER_BYTES;
            context->BufferBytes = CAPTURE_BUFFER_BYTES;
            break;
        case StreamFeedback:
            context->Buffer = reinterpret_cast<PUCHAR>(&stream->FeedbackValues[k]);
            context->BufferBytes = sizeof(ULONG);
            break;
        }
        stream->Contexts[k] = context;
        stream->ContextCount = k + 1;
    }
    // A stream short of requests leaves gaps between resubmissions: the
    // start fails rather than run with dropouts.
    if (stream->ContextCount != Count) {
        Engine->FreeStream(&stream);
    }
    return stream;
}

// Frees a stream none of whose requests is held by the USB stack.
VOID
CUsbCommon::FreeStream(
    PUSB_STREAM* Stream
    )
{
    PUSB_STREAM stream = *Stream;

    if (stream == NULL) {
        return;
    }
    for (ULONG k = 0; k < stream->ContextCount; k++) {
        PTRANSFER_CONTEXT context = stream->Contexts[k];
        IoFreeIrp(context->Irp);
        ExFreePoolWithTag(context->Urb, TAG_USB);
        ExFreePoolWithTag(context, TAG_USB);
    }
    if (stream->FeedbackValues != NULL) {
        ExFreePoolWithTag(stream->FeedbackValues, TAG_FEEDBACK);
    }
    ExFreePoolWithTag(stream, TAG_USB);
    *Stream = NULL;
}

// Sends every context of a new stream; returns how many went down. The
// in-flight count covers them all before the first send: a refused URB may
// retire before IoCallDriver returns, and the count must not touch 0 (and
// wake a stop) while others are still to be sent.
static ULONG
SendAll(
    CUsbCommon* Engine,
    PUSB_STREAM Stream
    )
{
    ULONG sent = 0;
    KIRQL irql;

    InterlockedExchange(&Stream->InFlight, static_cast<LONG>(Stream->ContextCount));
    for (ULONG k = 0; k < Stream->ContextCount; k++) {
        PTRANSFER_CONTEXT context = Stream->Contexts[k];

        switch (Stream->Kind) {
        case StreamFeedback:
            BuildFeedbackUrb(context);
            SendTransfer(context, FeedbackComplete);
            break;
        case StreamCapture:
            BuildCaptureUrb(context, StartFrameOf(Engine, &Engine->CaptureFirstUrb));
            SendTransfer(context, CaptureComplete);
            break;
        case StreamPlayback: {
            ULONG startFrame = StartFrameOf(Engine, &Engine->PlaybackFirstUrb);
            // Built and sent under one hold of the lock, as the completion
            // does: a completion building the next URB must not send it first.
            KeAcquireSpinLock(Engine->Router.DirectionLock(CLIENT_DIRECTION_OUTPUT), &irql);
            Engine->FillPlaybackUrb(context, startFrame);
            SendTransfer(context, PlaybackComplete);
            KeReleaseSpinLock(Engine->Router.DirectionLock(CLIENT_DIRECTION_OUTPUT), irql);
            break;
        }
        }
        sent++;
    }
    return sent;
}

// Creates and sends the three streams. Runs under the stop mutex (from
// StartStreaming); every failure leaves through one cleanup, which stops what
// was sent and puts the streaming interfaces back to setting 0.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS
CUsbCommon::UsbStartStream(
    BOOLEAN MayRetry
    )
{
    PUSBD_PIPE_INFORMATION playbackPipe = NULL;
    PUSBD_PIPE_INFORMATION capturePipe = NULL;
    PUSBD_PIPE_INFORMATION feedbackPipe = NULL;
    ULONG current;
    BOOLEAN together;
    BOOLEAN sent = FALSE;
    KIRQL irql;
    NTSTATUS status = STATUS_SUCCESS;

    PAGED_CODE();
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_INFO_LEVEL, "NTSTATUS CUsbCommon::UsbStartStream() \n");
    // Streams still here belong to a run that was never stopped: they are
    // left to it, and nothing of their state is touched.
    if (PlaybackStream != NULL || CaptureStream != NULL || FeedbackStream != NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    InterlockedExchange(&Stopping, 0);
    Streaming = FALSE;
    CapturePeriodReady = FALSE;
    PlaybackPeriodNeeded = FALSE;
    CaptureStaging = 0;
    PlaybackStaging = 0;
    CaptureDeviceFrames = 0;
    CapturePeriodEndFrames = 0;
    CaptureBusFrameKnown = FALSE;
    CaptureLostFraction = 0;
    if (StatusPage != NULL) {
        InterlockedExchange(&StatusPage->AsioAliveCountdown, 0);
        RtlZeroMemory(StatusPage->OutputPeaks, sizeof(StatusPage->OutputPeaks));
        RtlZeroMemory(StatusPage->InputPeaks, sizeof(StatusPage->InputPeaks));
    }

    for (ULONG i = 0; i < PipeCount; i++) {
        PUSBD_PIPE_INFORMATION pipe = Pipes[i];
        if (pipe->PipeType != UsbdPipeTypeIsochronous) {
            continue;
        }
        if (!USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress)) {
            playbackPipe = pipe;
        } else if (pipe->MaximumPacketSize >= 5) {
            capturePipe = pipe;
        } else if (pipe->MaximumPacketSize == 4) {
            feedbackPipe = pipe;
        }
    }
    if (playbackPipe == NULL && capturePipe == NULL) {
        status = STATUS_INVALID_PARAMETER;
        goto Cleanup;
    }
    if (TransferBuffers == NULL || CaptureFifoStorage == NULL) {
        status = STATUS_INVALID_DEVICE_STATE;
        goto Cleanup;
    }

    if (feedbackPipe != NULL) {
        UsbResetPipe(feedbackPipe);
        FeedbackStream = CreateStream(this, StreamFeedback, feedbackPipe, STREAM_URBS);
        if (FeedbackStream == NULL) {
            status = STATUS_UNSUCCESSFUL;
            goto Cleanup;
        }
        SendAll(this, FeedbackStream);
    }

    // Everything that may take time comes before the plan: between the
    // planned frame and the two first sends there is only the sending.
    if (capturePipe != NULL) {
        UsbResetPipe(capturePipe);
        CaptureStream = CreateStream(this, StreamCapture, capturePipe, STREAM_URBS);
        if (CaptureStream == NULL) {
            status = STATUS_UNSUCCESSFUL;
            goto Cleanup;
        }
    }
    if (playbackPipe != NULL) {
        PlaybackMaxPacketFrames = playbackPipe->MaximumPacketSize / STREAM_WIRE_BYTES_PER_FRAME;
        UsbResetPipe(playbackPipe);
        PlaybackStream = CreateStream(this, StreamPlayback, playbackPipe, StreamUrbCount);
        if (PlaybackStream == NULL) {
            status = STATUS_UNSUCCESSFUL;
            goto Cleanup;
        }
    }

    // Capture and playback begin on the same frame, which is what makes the
    // loop through a client (the ASIO host's) as long as it was laid out. A
    // thread held up long enough between the plan and the sends (or while
    // sending) misses it: one stream would begin later than the other, for
    // the whole run. So capture hands nothing on until the start knows that
    // both first URBs went out for the planned frame before it came.
    KeAcquireSpinLock(Router.DirectionLock(CLIENT_DIRECTION_INPUT), &irql);
    CaptureHeld = TRUE;
    CaptureHeldCompletions = 0;
    KeReleaseSpinLock(Router.DirectionLock(CLIENT_DIRECTION_INPUT), irql);
    StartFrameMissed = FALSE;
    if (NT_SUCCESS(UsbGetCurrentFrameNumber(&current))) {
        PlannedStartFrame = current + START_LEAD_FRAMES;
        // Another device's start asked for its frame, so that both devices'
        // streams begin together: taken when it can still be made, and never
        // later than this start's own plan.
        if (RequestedStartFrame != 0 &&
            RequestedStartFrame - current - START_LEAD_MIN_FRAMES <= START_LEAD_FRAMES - START_LEAD_MIN_FRAMES) {
            PlannedStartFrame = RequestedStartFrame;
        }
        CaptureFirstUrb = capturePipe != NULL;
        PlaybackFirstUrb = playbackPipe != NULL;
    } else {
        StartFrameMissed = TRUE;
    }
    sent = TRUE;
    if (CaptureStream != NULL) {
        WriteBooleanNoFence(&CaptureRunning, TRUE);
        SendAll(this, CaptureStream);
    }
    if (PlaybackStream != NULL) {
        WriteBooleanNoFence(&PlaybackRunning, TRUE);
        SendAll(this, PlaybackStream);
    }
    Streaming = TRUE;

    // Sent before the planned frame (read after the sends), and no capture
    // completion yet (under the lock, so none comes unseen before capture
    // opens): both begin on it. A one-way start has nothing to line up.
    together = CaptureStream == NULL || PlaybackStream == NULL ||
               (!StartFrameMissed && NT_SUCCESS(UsbGetCurrentFrameNumber(&current)) &&
                static_cast<LONG>(PlannedStartFrame - current) > 0);
    KeAcquireSpinLock(Router.DirectionLock(CLIENT_DIRECTION_INPUT), &irql);
    if (CaptureStream != NULL && PlaybackStream != NULL && CaptureHeldCompletions != 0) {
        together = FALSE;
    }
    if (together || !MayRetry) {
        CaptureHeld = FALSE;
    }
    KeReleaseSpinLock(Router.DirectionLock(CLIENT_DIRECTION_INPUT), irql);
    if (!together && MayRetry) {
        status = STATUS_RETRY;
    }

Cleanup:
    if (!NT_SUCCESS(status)) {
        // A stream made but never sent has nothing to wait for.
        if (!sent) {
            FreeStream(&CaptureStream);
            FreeStream(&PlaybackStream);
        }
        // Stops the streams already sent (those of a start that goes again
        // too), deselects the interfaces and leaves Streaming FALSE.
        StopStreaming();
    }
    return status;
}

// Cancels a stream's requests and frees it once every one is back. A
// cancelled request always completes; one that has not come back within 4 s
// is still the USB stack's, so the stream is kept (and counted) rather than
// freed under it.
_IRQL_requires_(PASSIVE_LEVEL)
VOID
CUsbCommon::StopStream(
    PUSB_STREAM* Stream
    )
{
    PUSB_STREAM stream = *Stream;
    LARGE_INTEGER timeout;
    NTSTATUS status;

    PAGED_CODE();
    if (stream == NULL) {
        return;
    }
    InterlockedExchange(&stream->Stopping, 1);
    InterlockedExchange(&Stopping, 1);
    for (ULONG k = 0; k < stream->ContextCount; k++) {
        PTRANSFER_CONTEXT context = stream->Contexts[k];
        if (InterlockedCompareExchange(&context->State, TRANSFER_CANCELLING, TRANSFER_PENDING) == TRANSFER_PENDING) {
            IoCancelIrp(context->Irp);
        }
    }
    // One wait on the event, 4 s at most. The event, not the count: the last
    // completion may have brought the count to 0 and not yet set the event,
    // which lives in the stream.
    timeout.QuadPart = -4000 * 10000LL;
    status = KeWaitForSingleObject(&stream->Idle, Executive, KernelMode, FALSE, &timeout);
    if (status != STATUS_SUCCESS) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "StopStream: %d URBs not back, stream kept\n",
                   ReadNoFence(&stream->InFlight));
        AbandonedStreams++;
        stream->NextKept = KeptStreams;
        KeptStreams = stream;
        *Stream = NULL;
        return;
    }
    KeClearEvent(&stream->Idle);
    FreeStream(Stream);
}

// A kept stream whose last URB has come back since is no longer the USB
// stack's: it goes now. One with URBs still out stays kept.
_IRQL_requires_(PASSIVE_LEVEL)
VOID
CUsbCommon::FreeReturnedKeptStreams()
{
    PUSB_STREAM* link = &KeptStreams;

    PAGED_CODE();
    while (*link != NULL) {
        PUSB_STREAM stream = *link;

        if (KeReadStateEvent(&stream->Idle) == 0) {
            link = &stream->NextKept;
            continue;
        }
        *link = stream->NextKept;
        FreeStream(&stream);
    }
}

// Teardown, with streaming stopped: the requests of a kept stream are still
// the USB stack's, and their completions reach into the stream, the engine
// and the transfer buffers. Every one of them was cancelled, and a cancelled
// request always comes back, so the engine waits for them (saying so every
// 4 s it goes on waiting) before anything they point to is freed.
_IRQL_requires_(PASSIVE_LEVEL)
VOID
CUsbCommon::FreeKeptStreamsOnceReturned()
{
    LARGE_INTEGER timeout;

    PAGED_CODE();
    NT_ASSERT(PlaybackStream == NULL && CaptureStream == NULL && FeedbackStream == NULL);
    timeout.QuadPart = -4000 * 10000LL;
    while (KeptStreams != NULL) {
        PUSB_STREAM stream = KeptStreams;

        while (KeWaitForSingleObject(&stream->Idle, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "Destroy: %d URBs of a kept stream not back, waiting\n",
                       ReadNoFence(&stream->InFlight));
        }
        KeptStreams = stream->NextKept;
        FreeStream(&stream);
    }
}
