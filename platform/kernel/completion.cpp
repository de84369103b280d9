// An IRP's way down a device stack (IoCallDriver) and back up
// (IoCompleteRequest with its completion routines), and the I/O manager's
// final processing of the requests it built.
#include "io_internal.h"

#include <algorithm>
#include <cstdio>

namespace platform {

namespace {

// What IoCompleteRequest clears in a stack location once it has walked past
// it, so that nothing there is acted on twice.
void ClearStackLocation(PIO_STACK_LOCATION stack)
{
    stack->MinorFunction = 0;
    stack->Flags = 0;
    stack->Control = 0;
    stack->Parameters.Others.Argument1 = nullptr;
    stack->Parameters.Others.Argument2 = nullptr;
    stack->Parameters.Others.Argument3 = nullptr;
    stack->Parameters.Others.Argument4 = nullptr;
    stack->FileObject = nullptr;
}

// False when another IoCompleteRequest took the IRP over (or freed it) while
// a completion routine of this walk ran.
bool StillCompleting(PIRP irp, ULONGLONG serial)
{
    auto& state = IoState();
    std::lock_guard guard(state.lock);
    auto it = state.irps.find(irp);
    return it != state.irps.end() && !it->second.freed && it->second.completion == serial;
}

// Records that the completion walk passed `location`, and checks the promise
// of a dispatch routine that returned STATUS_PENDING for it. Returns false if
// another completion took the IRP over (the walk must stop).
bool NoteLocationPassed(PIRP irp, PIO_STACK_LOCATION stack, size_t location, ULONGLONG serial,
                        const std::source_location& caller)
{
    auto& state = IoState();
    std::unique_lock guard(state.lock);
    auto it = state.irps.find(irp);
    if (it == state.irps.end() || it->second.freed || it->second.completion != serial) {
        guard.unlock();
        ReportViolation("MULTIPLE_IRP_COMPLETE_REQUESTS",
                        "IRP " + PointerText(irp) + " was completed again while its completion was in progress",
                        caller);
        return false;
    }
    // The next routine gets the device one location up: it must still exist.
    if (PIO_STACK_LOCATION above = stack + 1; location < static_cast<size_t>(irp->StackCount) &&
                                              above->DeviceObject != nullptr &&
                                              !state.devices.contains(above->DeviceObject)) {
        guard.unlock();
        ReportViolation("IRP_COMPLETED_TO_DELETED_DEVICE",
                        "IRP " + PointerText(irp) + " is completing up to device " +
                            PointerText(above->DeviceObject) +
                            ", which was deleted while the IRP was below it (the walk stops here)",
                        caller);
        return false;
    }
    if (location >= it->second.locations.size()) {
        return true;
    }
    LocationTrace& trace = it->second.locations[location];
    trace.passed = true;
    trace.pendingMarked = (stack->Control & SL_PENDING_RETURNED) != 0;
    if (trace.returnedPending && !trace.pendingMarked) {
        PDEVICE_OBJECT device = trace.device;
        trace.returnedPending = false;
        guard.unlock();
        ReportViolation("PENDING_NOT_MARKED",
                        "the dispatch routine returned STATUS_PENDING for IRP " + PointerText(irp) +
                            " without calling IoMarkIrpPending (" + DeviceDisplayName(device) + ")",
                        DriverDisplayName(device != nullptr ? device->DriverObject : nullptr));
    }
    return true;
}

// The top of the stack: the I/O manager finishes what it built; a driver's
// own IRP should never get here.
void FinishAtTop(PIRP irp, IrpOrigin origin, ULONG outputBufferLength, const std::source_location& caller)
{
    if (origin != IrpOrigin::Built) {
        ReportViolation("ALLOCATED_IRP_COMPLETED_TO_TOP",
                        "IRP " + PointerText(irp) +
                            " belongs to the driver that allocated it, but its completion reached the top of the "
                            "stack without a completion routine returning STATUS_MORE_PROCESSING_REQUIRED",
                        caller);
        return;
    }

    NTSTATUS status = irp->IoStatus.Status;
    if ((irp->Flags & IRP_BUFFERED_IO) != 0) {
        // Buffered I/O: exactly Information bytes go back, and only when the
        // request did not fail (a warning such as STATUS_BUFFER_OVERFLOW still copies).
        if ((irp->Flags & IRP_INPUT_OPERATION) != 0 && !NT_ERROR(status) && irp->IoStatus.Information != 0) {
            ULONG_PTR length = irp->IoStatus.Information;
            if (length > outputBufferLength) {
                ReportViolation("INFORMATION_EXCEEDS_OUTPUT_BUFFER",
                                "IRP " + PointerText(irp) + " completed with Information " + std::to_string(length) +
                                    " but the output buffer holds " + std::to_string(outputBufferLength) + " bytes",
                                caller);
                length = outputBufferLength;
            }
            std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, length);
        }
        if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0) {
            Kernel::Current().GetPool().Free(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag, caller);
            irp->AssociatedIrp.SystemBuffer = nullptr;
        }
    }
    if (irp->UserIosb != nullptr) {
        *irp->UserIosb = irp->IoStatus;
    }
    PKEVENT event = irp->UserEvent;
    ReleaseIrp(irp);
    if (event != nullptr) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
}

struct CompletionContextEx {
    PIO_COMPLETION_ROUTINE routine;
    PVOID context;
    PDEVICE_OBJECT device;
};

// Runs the driver's routine, then lets go of the device object (and with it
// the driver) that the reference kept in place.
NTSTATUS UnloadSafeCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    auto block = static_cast<CompletionContextEx*>(Context);
    CompletionContextEx saved = *block;
    Kernel::Current().GetPool().Free(block, kCompletionContextTag, std::source_location::current());
    NTSTATUS status = saved.routine(DeviceObject, Irp, saved.context);
    ObDereferenceObject(saved.device);
    return status;
}

}  // namespace

}  // namespace platform

using namespace platform;

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, const std::source_location& Caller)
{
    auto& state = IoState();
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) {
        ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                        "IoCallDriver called at IRQL " + std::to_string(irql) + "; it requires DISPATCH_LEVEL or lower",
                        Caller);
    }

    size_t location;
    ULONGLONG incarnation;
    {
        std::unique_lock guard(state.lock);
        auto it = state.irps.find(Irp);
        if (it == state.irps.end() || it->second.freed) {
            bool freed = it != state.irps.end();
            guard.unlock();
            ReportViolation("INVALID_IRP",
                            "IoCallDriver with IRP " + PointerText(Irp) +
                                (freed ? ", which was freed" : ", which is not an IRP the I/O manager knows"),
                            Caller);
            return STATUS_INVALID_PARAMETER;
        }
        if (Irp->CurrentLocation <= 1) {
            guard.unlock();
            ReportViolation("NO_MORE_IRP_STACK_LOCATIONS",
                            "IoCallDriver to " + DeviceDisplayName(DeviceObject) + " with IRP " + PointerText(Irp) +
                                ", which has no stack location left for it (StackCount " +
                                std::to_string(Irp->StackCount) + ")",
                            Caller);
            return STATUS_INVALID_PARAMETER;
        }
        if (UCHAR major = IoGetNextIrpStackLocation(Irp)->MajorFunction; major > IRP_MJ_MAXIMUM_FUNCTION) {
            guard.unlock();
            ReportViolation("INVALID_MAJOR_FUNCTION",
                            "IoCallDriver with IRP " + PointerText(Irp) + ", whose next stack location carries major "
                                "function " + std::to_string(major),
                            Caller);
            return STATUS_INVALID_PARAMETER;
        }
        IoSetNextIrpStackLocation(Irp);
        location = static_cast<size_t>(Irp->CurrentLocation);
        incarnation = it->second.incarnation;
        it->second.locations[location] = LocationTrace{true, false, false, false, DeviceObject};
    }

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    UCHAR major = stack->MajorFunction;

    NTSTATUS status;
    {
        DriverScope scope(driver);
        status = driver->MajorFunction[major](DeviceObject, Irp);
    }

    if (KIRQL now = KeGetCurrentIrql(); now != irql) {
        ReportViolation("IRQL_CHANGED_BY_DISPATCH",
                        "the dispatch routine for major function " + std::to_string(major) + " was called at IRQL " +
                            std::to_string(irql) + " and returned at IRQL " + std::to_string(now),
                        DriverDisplayName(driver));
        // The caller goes on at the level it called from.
        CurrentThread().Irql = irql;
    }

    if (status == STATUS_PENDING) {
        // The routine must have marked the IRP pending. If the IRP already came
        // back up, the walk saw the mark; otherwise the walk checks it later.
        std::unique_lock guard(state.lock);
        auto it = state.irps.find(Irp);
        if (it != state.irps.end() && it->second.incarnation == incarnation) {
            LocationTrace& trace = it->second.locations[location];
            if (trace.passed && !trace.pendingMarked) {
                guard.unlock();
                ReportViolation("PENDING_NOT_MARKED",
                                "the dispatch routine for major function " + std::to_string(major) +
                                    " returned STATUS_PENDING for IRP " + PointerText(Irp) +
                                    " without calling IoMarkIrpPending",
                                DriverDisplayName(driver));
            } else if (!trace.passed) {
                trace.returnedPending = true;
            }
        }
    }
    return status;
}

VOID IoSkipCurrentIrpStackLocation(PIRP Irp, const std::source_location& Caller)
{
    if (Irp->CurrentLocation > Irp->StackCount) {
        ReportViolation("SKIP_WITHOUT_STACK_LOCATION",
                        "IoSkipCurrentIrpStackLocation on IRP " + PointerText(Irp) +
                            ", which the caller holds without a stack location of its own (pass it on without "
                            "skipping)",
                        Caller);
        return;
    }
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

VOID IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost, const std::source_location& Caller)
{
    auto& state = IoState();
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) {
        ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                        "IoCompleteRequest called at IRQL " + std::to_string(irql) +
                            "; it requires DISPATCH_LEVEL or lower",
                        Caller);
    }

    ULONGLONG serial;
    IrpOrigin origin;
    PDRIVER_OBJECT owner;
    ULONG outputBufferLength;
    {
        std::unique_lock guard(state.lock);
        auto it = state.irps.find(Irp);
        if (it == state.irps.end()) {
            guard.unlock();
            ReportViolation("INVALID_IRP",
                            "IoCompleteRequest with " + PointerText(Irp) +
                                ", which is not an IRP the I/O manager knows",
                            Caller);
            return;
        }
        if (it->second.freed) {
            guard.unlock();
            ReportViolation("MULTIPLE_IRP_COMPLETE_REQUESTS",
                            "IRP " + PointerText(Irp) + " was completed again after its completion freed it", Caller);
            return;
        }
        if (Irp->CurrentLocation > Irp->StackCount) {
            guard.unlock();
            ReportViolation("MULTIPLE_IRP_COMPLETE_REQUESTS",
                            "IRP " + PointerText(Irp) +
                                " has no stack location left to complete: it was completed to the top already",
                            Caller);
            return;
        }
        serial = ++it->second.completion;
        origin = it->second.origin;
        owner = it->second.owner;
        outputBufferLength = it->second.outputBufferLength;
    }

    if (Irp->IoStatus.Status == STATUS_PENDING) {
        ReportViolation("IRP_COMPLETED_WITH_STATUS_PENDING",
                        "IRP " + PointerText(Irp) + " was completed with IoStatus.Status STATUS_PENDING", Caller);
    }
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        ReportViolation("CANCEL_STATE_IN_COMPLETED_IRP",
                        "IRP " + PointerText(Irp) + " was completed with its cancel routine still set", Caller);
        IoSetCancelRoutine(Irp, nullptr);
    }

    // Completion routines run at DISPATCH_LEVEL whatever the caller's level.
    KIRQL routineIrql = std::max<KIRQL>(irql, DISPATCH_LEVEL);

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    for (; Irp->CurrentLocation <= Irp->StackCount + 1; ++stack, Irp->CurrentLocation++,
                                                       Irp->Tail.Overlay.CurrentStackLocation++) {
        size_t passedLocation = static_cast<size_t>(Irp->CurrentLocation - 1);
        if (!NoteLocationPassed(Irp, stack, passedLocation, serial, Caller)) {
            return;
        }
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;

        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = (NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS) != 0) ||
                      (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR) != 0) ||
                      (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && (stack->Control & SL_INVOKE_ON_CANCEL) != 0);
        if (!invoke) {
            // No routine to decide: the pending state moves up by itself.
            if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
                IoMarkIrpPending(Irp);
            }
            ClearStackLocation(stack);
            continue;
        }

        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        ClearStackLocation(stack);
        // The routine belongs to the device one location up; at the top that
        // is the IRP's owner, which has no stack location (DeviceObject NULL).
        PDEVICE_OBJECT above = Irp->CurrentLocation == Irp->StackCount + 1
                                   ? nullptr
                                   : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
        NTSTATUS routineStatus;
        {
            DriverScope scope(above != nullptr ? above->DriverObject : owner);
            IrqlScope level(routineIrql);
            routineStatus = routine(above, Irp, context);
        }
        if (routineStatus == STATUS_MORE_PROCESSING_REQUIRED) {
            // The IRP is its owner's again (and may already be freed or resent).
            return;
        }
        if (!StillCompleting(Irp, serial)) {
            ReportViolation("MULTIPLE_IRP_COMPLETE_REQUESTS",
                            "IRP " + PointerText(Irp) +
                                " was completed again by a completion routine that then did not return "
                                "STATUS_MORE_PROCESSING_REQUIRED",
                            DriverDisplayName(above != nullptr ? above->DriverObject : owner));
            return;
        }
    }

    // The loop leaves CurrentLocation one beyond the top; it rests at the top.
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    FinishAtTop(Irp, origin, outputBufferLength, Caller);
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel)
{
    auto block = static_cast<CompletionContextEx*>(Kernel::Current().GetPool().Allocate(
        false, sizeof(CompletionContextEx), kCompletionContextTag, false, std::source_location::current()));
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    block->routine = CompletionRoutine;
    block->context = Context;
    block->device = DeviceObject;
    // A device object keeps its driver loaded; this keeps the device.
    ObReferenceObject(DeviceObject);
    IoSetCompletionRoutine(Irp, UnloadSafeCompletion, block, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
    return STATUS_SUCCESS;
}
