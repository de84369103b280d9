// The NotifyQueue: pending IOCTL_CNTRL_NOTIFY requests in a cancel-safe
// queue with its own spin lock, oldest first. A peek with a file object
// finds that file's requests only.
#include "cntrldrv.h"

static PNOTIFY_QUEUE
QueueOf(
    PIO_CSQ Csq
    )
{
    return CONTAINING_RECORD(Csq, NOTIFY_QUEUE, Csq);
}

static VOID
NotifyInsertIrp(
    PIO_CSQ Csq,
    PIRP Irp
    )
{
    InsertTailList(&QueueOf(Csq)->PendingIrps, &Irp->Tail.Overlay.ListEntry);
}

static VOID
NotifyRemoveIrp(
    PIO_CSQ Csq,
    PIRP Irp
    )
{
    UNREFERENCED_PARAMETER(Csq);

    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
}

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

static VOID
NotifyAcquireLock(
    PIO_CSQ Csq,
    PKIRQL Irql
    )
{
    KeAcquireSpinLock(&QueueOf(Csq)->Lock, Irql);
}

static VOID
NotifyReleaseLock(
    PIO_CSQ Csq,
    KIRQL Irql
    )
{
    KeReleaseSpinLock(&QueueOf(Csq)->Lock, Irql);
}

static VOID
NotifyCompleteCanceledIrp(
    PIO_CSQ Csq,
    PIRP Irp
    )
{
    UNREFERENCED_PARAMETER(Csq);

    CompleteRequest(Irp, STATUS_CANCELLED, 0);
}

VOID
InitializeNotifyQueue(
    PNOTIFY_QUEUE Queue
    )
{
    InitializeListHead(&Queue->PendingIrps);
    KeInitializeSpinLock(&Queue->Lock);
    IoCsqInitialize(&Queue->Csq, NotifyInsertIrp, NotifyRemoveIrp, NotifyPeekNextIrp, NotifyAcquireLock,
                    NotifyReleaseLock, NotifyCompleteCanceledIrp);
}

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
