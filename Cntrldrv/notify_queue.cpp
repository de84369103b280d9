// The NotifyQueue: pending IOCTL_CNTRL_NOTIFY requests in a cancel-safe
// queue with its own spin lock, oldest first. A peek with a file object
// finds that file's requests only.
//
// The ASIO driver keeps many requests queued; the capture completion takes
// the oldest one each millisecond while ASIO channels run, which wakes the
// ASIO driver's worker without any event object.
#include "cntrldrv.h"

// Insert context of a request that takes the place of the oldest one.
#define NOTIFY_INSERT_AT_HEAD reinterpret_cast<PVOID>(1)

_IRQL_requires_max_(DISPATCH_LEVEL)
static PNOTIFY_QUEUE
QueueOf(
    PIO_CSQ Csq
    )
{
    return CONTAINING_RECORD(Csq, NOTIFY_QUEUE, Csq);
}

_IRQL_requires_(DISPATCH_LEVEL)
static NTSTATUS
NotifyInsertIrp(
    PIO_CSQ Csq,
    PIRP Irp,
    PVOID InsertContext
    )
{
    if (InsertContext == NOTIFY_INSERT_AT_HEAD) {
        InsertHeadList(&QueueOf(Csq)->PendingIrps, &Irp->Tail.Overlay.ListEntry);
    } else {
        InsertTailList(&QueueOf(Csq)->PendingIrps, &Irp->Tail.Overlay.ListEntry);
    }
    return STATUS_SUCCESS;
}

_IRQL_requires_(DISPATCH_LEVEL)
static VOID
NotifyRemoveIrp(
    PIO_CSQ Csq,
    PIRP Irp
    )
{
    UNREFERENCED_PARAMETER(Csq);

    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
}

_IRQL_requires_(DISPATCH_LEVEL)
static PIRP
NotifyPeekNextIrp(
    PIO_CSQ Csq,
    PIRP Irp,
    PVOID PeekContext
    )
{
    PNOTIFY_QUEUE queue = QueueOf(Csq);
    PLIST_ENTRY entry = Irp == NULL ? queue->PendingIrps.Flink : Irp->Tail.Overlay.ListEntry.Flink;

    for (; entry != &queue->PendingIrps; entry = entry->Flink) {
        PIRP candidate = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (PeekContext == NULL || IoGetCurrentIrpStackLocation(candidate)->FileObject == PeekContext) {
            return candidate;
        }
    }
    return NULL;
}

_IRQL_raises_(DISPATCH_LEVEL)
static VOID
NotifyAcquireLock(
    PIO_CSQ Csq,
    PKIRQL Irql
    )
{
    KeAcquireSpinLock(&QueueOf(Csq)->Lock, Irql);
}

_IRQL_requires_(DISPATCH_LEVEL)
static VOID
NotifyReleaseLock(
    PIO_CSQ Csq,
    KIRQL Irql
    )
{
    KeReleaseSpinLock(&QueueOf(Csq)->Lock, Irql);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
static VOID
NotifyCompleteCanceledIrp(
    PIO_CSQ Csq,
    PIRP Irp
    )
{
    UNREFERENCED_PARAMETER(Csq);

    CompleteRequest(Irp, STATUS_CANCELLED, 0);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID
InitializeNotifyQueue(
    PNOTIFY_QUEUE Queue
    )
{
    PAGED_CODE();

    InitializeListHead(&Queue->PendingIrps);
    KeInitializeSpinLock(&Queue->Lock);
    IoCsqInitializeEx(&Queue->Csq, NotifyInsertIrp, NotifyRemoveIrp, NotifyPeekNextIrp, NotifyAcquireLock,
                      NotifyReleaseLock, NotifyCompleteCanceledIrp);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID
FlushNotifyQueue(
    PNOTIFY_QUEUE Queue,
    NTSTATUS Status
    )
{
    PIRP irp;

    while ((irp = IoCsqRemoveNextIrp(&Queue->Csq, NULL)) != NULL) {
        CompleteRequest(irp, Status, 0);
    }
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID
CancelNotifyRequestsOfFile(
    PNOTIFY_QUEUE Queue,
    PFILE_OBJECT FileObject
    )
{
    PIRP irp;

    // Without a file object the peek would match every request.
    if (FileObject == NULL) {
        return;
    }
    while ((irp = IoCsqRemoveNextIrp(&Queue->Csq, FileObject)) != NULL) {
        CompleteRequest(irp, STATUS_CANCELLED, 0);
    }
}

_IRQL_requires_max_(DISPATCH_LEVEL)
static BOOLEAN
DeviceIsGoing(
    PFDO_EXTENSION Extension
    )
{
    ULONG state = GetPnpState(Extension);

    return state == PNP_STATE_SURPRISE_REMOVED || state == PNP_STATE_REMOVED;
}

// Queues a request. Surprise removal and REMOVE change the PnP state before
// they flush the queue, so a request that went in after their flush sees the
// new state here and leaves again, instead of outliving the device.
_IRQL_requires_max_(DISPATCH_LEVEL)
static VOID
QueueNotifyRequest(
    PFDO_EXTENSION Extension,
    PIRP Irp,
    PVOID InsertContext
    )
{
    IoCsqInsertIrpEx(&Extension->NotifyQueue.Csq, Irp, NULL, InsertContext);
    if (DeviceIsGoing(Extension)) {
        FlushNotifyQueue(&Extension->NotifyQueue, STATUS_DELETE_PENDING);
    }
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
NotifyDispatch(
    PFDO_EXTENSION Extension,
    PIRP Irp
    )
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PCNTRL_NOTIFY_BLOCK block = static_cast<PCNTRL_NOTIFY_BLOCK>(Irp->AssociatedIrp.SystemBuffer);
    PCNTRL_NOTIFY_BLOCK oldestBlock;
    PIRP oldest;

    PAGED_CODE();

    if (inputLength < sizeof(CNTRL_NOTIFY_BLOCK) || outputLength < sizeof(CNTRL_NOTIFY_BLOCK) || block == NULL) {
        return CompleteRequest(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    if (DeviceIsGoing(Extension)) {
        return CompleteRequest(Irp, STATUS_DELETE_PENDING, 0);
    }

    switch (block->Command) {
    case NOTIFY_CMD_WAIT:
        QueueNotifyRequest(Extension, Irp, NULL);
        return STATUS_PENDING;

    case NOTIFY_CMD_SIGNAL:
        oldest = IoCsqRemoveNextIrp(&Extension->NotifyQueue.Csq, NULL);
        QueueNotifyRequest(Extension, Irp, NOTIFY_INSERT_AT_HEAD);
        if (oldest != NULL) {
            oldestBlock = static_cast<PCNTRL_NOTIFY_BLOCK>(oldest->AssociatedIrp.SystemBuffer);
            oldestBlock->MissedCount++;
            oldestBlock->Timestamp = static_cast<uint64_t>(KeQueryPerformanceCounter(NULL).QuadPart);
            // The answer is the block, whatever this caller's output length:
            // the queued request's buffer holds no more than that.
            CompleteRequest(oldest, STATUS_SUCCESS, sizeof(CNTRL_NOTIFY_BLOCK));
        }
        return STATUS_PENDING;

    default:
        // The block comes back as it came; nothing past it is the caller's.
        return CompleteRequest(Irp, STATUS_SUCCESS, sizeof(CNTRL_NOTIFY_BLOCK));
    }
}

_IRQL_requires_(DISPATCH_LEVEL)
PIRP
CompleteNotifyRequest(
    CUsbCommon* Engine
    )
{
    ULONGLONG periodsNow = Engine->Counters.CapturePeriods;
    ULONG periods = static_cast<ULONG>(periodsNow - Engine->NotifyPeriodsSeen);
    PNOTIFY_QUEUE queue = static_cast<PNOTIFY_QUEUE>(
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&Engine->NotifyQueue), NULL, NULL));
    PCNTRL_NOTIFY_BLOCK block;
    PIRP irp;

    Engine->NotifyPeriodsSeen = periodsNow;
    if ((Engine->Router.ChannelMask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_OUTPUT) |
         Engine->Router.ChannelMask(CLIENT_SLOT_ASIO, CLIENT_DIRECTION_INPUT)) == 0 ||
        queue == NULL) {
        return NULL;
    }

    irp = IoCsqRemoveNextIrp(&queue->Csq, NULL);
    if (irp == NULL) [[unlikely]] {
        Engine->NotifyMissCount++;
        return NULL;
    }
    if (Engine->StatusPage != NULL) {
        InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(&Engine->StatusPage->AsioPendingFrames),
                               static_cast<LONG>(periods * Engine->StreamBufferSize));
    }
    block = static_cast<PCNTRL_NOTIFY_BLOCK>(irp->AssociatedIrp.SystemBuffer);
    block->MissedCount = Engine->NotifyMissCount;
    Engine->NotifyMissCount = 0;
    block->Timestamp = static_cast<uint64_t>(KeQueryPerformanceCounter(NULL).QuadPart);
    return irp;
}
