// Cancelling IRPs: the cancel spin lock and IoCancelIrp.
#include "io_internal.h"

using namespace platform;

VOID IoAcquireCancelSpinLock(PKIRQL Irql, const std::source_location& Caller)
{
    KeAcquireSpinLock(&IoState().cancelLock, Irql, Caller);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql, const std::source_location& Caller)
{
    KeReleaseSpinLock(&IoState().cancelLock, Irql, Caller);
}

BOOLEAN IoCancelIrp(PIRP Irp, const std::source_location& Caller)
{
    auto& state = IoState();
    {
        std::unique_lock guard(state.lock);
        auto it = state.irps.find(Irp);
        if (it == state.irps.end() || it->second.freed) {
            bool freed = it != state.irps.end();
            guard.unlock();
            ReportViolation("INVALID_IRP",
                            "IoCancelIrp with IRP " + PointerText(Irp) +
                                (freed ? ", which was freed" : ", which is not an IRP the I/O manager knows"),
                            Caller);
            return FALSE;
        }
    }

    KIRQL irql;
    IoAcquireCancelSpinLock(&irql, Caller);
    // Atomic: the IRP may be completing on another processor right now.
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    // Whoever takes the routine out of the IRP owns the cancellation: here,
    // or a driver that dequeues the IRP at the same moment.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql, Caller);
        return FALSE;
    }
    // The routine releases the cancel spin lock with Irp->CancelIrql.
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    DriverScope scope(device != nullptr ? device->DriverObject : CurrentThread().Driver);
    routine(device, Irp);
    return TRUE;
}
