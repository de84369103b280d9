// Cancel-safe IRP queues. The driver keeps the queue and its lock; these
// routines arm and disarm the IRP's cancel routine under that lock, so that
// exactly one of "removed by the driver" and "cancelled" happens to each IRP.
//
// DriverContext[3] of a queued IRP points at its IO_CSQ_IRP_CONTEXT, or at
// the queue itself when the driver passed no context; both begin with a Type.
#include "io_internal.h"

namespace {

PIO_CSQ QueueOf(PIRP irp, PIO_CSQ_IRP_CONTEXT* context)
{
    PVOID link = irp->Tail.Overlay.DriverContext[3];
    if (*static_cast<PULONG>(link) == IO_TYPE_CSQ_IRP_CONTEXT) {
        *context = static_cast<PIO_CSQ_IRP_CONTEXT>(link);
        return (*context)->Csq;
    }
    *context = nullptr;
    return static_cast<PIO_CSQ>(link);
}

// Takes the IRP's link to the queue apart, on whichever path leaves the queue.
VOID Unlink(PIRP irp)
{
    PIO_CSQ_IRP_CONTEXT context;
    QueueOf(irp, &context);
    if (context != nullptr) {
        context->Irp = nullptr;
    }
    irp->Tail.Overlay.DriverContext[3] = nullptr;
}

// The cancel routine every queued IRP carries.
VOID CsqCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);

    PIO_CSQ_IRP_CONTEXT context;
    PIO_CSQ csq = QueueOf(Irp, &context);
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    csq->CsqRemoveIrp(csq, Irp);
    Unlink(Irp);
    csq->CsqReleaseLock(csq, irql);

    csq->CsqCompleteCanceledIrp(csq, Irp);
}

VOID InitializeQueue(PIO_CSQ Csq, ULONG type, PIO_CSQ_INSERT_IRP insert, PIO_CSQ_REMOVE_IRP remove,
                     PIO_CSQ_PEEK_NEXT_IRP peekNext, PIO_CSQ_ACQUIRE_LOCK acquireLock, PIO_CSQ_RELEASE_LOCK releaseLock,
                     PIO_CSQ_COMPLETE_CANCELED_IRP completeCanceled)
{
    Csq->Type = type;
    Csq->CsqInsertIrp = insert;
    Csq->CsqRemoveIrp = remove;
    Csq->CsqPeekNextIrp = peekNext;
    Csq->CsqAcquireLock = acquireLock;
    Csq->CsqReleaseLock = releaseLock;
    Csq->CsqCompleteCanceledIrp = completeCanceled;
    Csq->ReservePointer = nullptr;
}

}  // namespace

NTSTATUS IoCsqInitialize(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                         PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                         PIO_CSQ_RELEASE_LOCK CsqReleaseLock, PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp)
{
    InitializeQueue(Csq, IO_TYPE_CSQ, CsqInsertIrp, CsqRemoveIrp, CsqPeekNextIrp, CsqAcquireLock, CsqReleaseLock,
                    CsqCompleteCanceledIrp);
    return STATUS_SUCCESS;
}

NTSTATUS IoCsqInitializeEx(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP_EX CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                           PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                           PIO_CSQ_RELEASE_LOCK CsqReleaseLock, PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp)
{
    // The queue stores the Ex routine in the same slot; Type tells which it is.
    auto insert = reinterpret_cast<PIO_CSQ_INSERT_IRP>(reinterpret_cast<void (*)()>(CsqInsertIrp));
    InitializeQueue(Csq, IO_TYPE_CSQ_EX, insert, CsqRemoveIrp,
                    CsqPeekNextIrp, CsqAcquireLock, CsqReleaseLock, CsqCompleteCanceledIrp);
    return STATUS_SUCCESS;
}

VOID IoCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context)
{
    IoCsqInsertIrpEx(Csq, Irp, Context, nullptr);
}

NTSTATUS IoCsqInsertIrpEx(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context, PVOID InsertContext)
{
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);

    if (Context != nullptr) {
        Context->Type = IO_TYPE_CSQ_IRP_CONTEXT;
        Context->Csq = Csq;
        Context->Irp = nullptr;
    }

    // Cancelled before it got here: IoCancelIrp found no cancel routine, so
    // nobody else will complete it. It never enters the queue.
    if (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST)) {
        IoMarkIrpPending(Irp);
        Csq->CsqReleaseLock(Csq, irql);
        Csq->CsqCompleteCanceledIrp(Csq, Irp);
        return STATUS_SUCCESS;
    }

    if (Context != nullptr) {
        Context->Irp = Irp;
        Irp->Tail.Overlay.DriverContext[3] = Context;
    } else {
        Irp->Tail.Overlay.DriverContext[3] = Csq;
    }

    if (Csq->Type == IO_TYPE_CSQ_EX) {
        auto insertEx = reinterpret_cast<PIO_CSQ_INSERT_IRP_EX>(reinterpret_cast<void (*)()>(Csq->CsqInsertIrp));
        NTSTATUS status = insertEx(Csq, Irp, InsertContext);
        if (!NT_SUCCESS(status)) {
            // Refused by the driver: not queued, not pending, still the caller's.
            Unlink(Irp);
            Csq->CsqReleaseLock(Csq, irql);
            return status;
        }
    } else {
        Csq->CsqInsertIrp(Csq, Irp);
    }
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, CsqCancelRoutine);

    // A cancel that came between the check above and arming the routine found
    // no routine to call; if the routine is still there, undo the insertion.
    // If it is gone, IoCancelIrp is calling it and will remove the IRP.
    if (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        Csq->CsqRemoveIrp(Csq, Irp);
        Unlink(Irp);
        Csq->CsqReleaseLock(Csq, irql);
        Csq->CsqCompleteCanceledIrp(Csq, Irp);
        return STATUS_SUCCESS;
    }
    Csq->CsqReleaseLock(Csq, irql);
    return STATUS_SUCCESS;
}

PIRP IoCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext)
{
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    PIRP irp = nullptr;
    while ((irp = Csq->CsqPeekNextIrp(Csq, irp, PeekContext)) != nullptr) {
        // An IRP whose cancel routine is gone is being cancelled; the cancel
        // routine removes it once it gets the queue lock. Skip it.
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            Csq->CsqRemoveIrp(Csq, irp);
            Unlink(irp);
            break;
        }
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

PIRP IoCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context)
{
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    PIRP irp = Context->Irp;
    if (irp != nullptr) {
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            Csq->CsqRemoveIrp(Csq, irp);
            Unlink(irp);
        } else {
            // Lost to a cancel in progress: its cancel routine completes the IRP.
            irp = nullptr;
        }
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}
