// The user-mode tests' driver. See user_test_driver.h for what it answers.
#include "user_test_driver.h"

#include <mutex>

namespace usertest {

namespace {

constexpr ULONG kTag = MAKEFOURCC('U', 's', 'r', 'T');

typedef struct _USERTEST_EXTENSION {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT LowerDevice;
    IO_REMOVE_LOCK RemoveLock;
    UNICODE_STRING InterfaceName;
    UNICODE_STRING ControlInterfaceName;
    BOOLEAN InterfaceEnabled;
    // Set at SURPRISE_REMOVAL or REMOVE_DEVICE: new requests fail.
    volatile LONG Gone;

    // Pended requests. DriverContext[0] of each holds its due time
    // (interrupt time), or 0 for one that waits for the test. The held ones
    // have no cancel routine; QueueLock guards both lists.
    IO_CSQ Queue;
    LIST_ENTRY QueueHead;
    LIST_ENTRY HeldHead;
    KSPIN_LOCK QueueLock;
    KTIMER Timer;
    KDPC TimerDpc;
    volatile LONG Sequence;
} USERTEST_EXTENSION, *PUSERTEST_EXTENSION;

// What a queue search picks: requests of one file (NULL: any), and with
// DueBy, timed requests due by then.
typedef struct _USERTEST_PEEK {
    PFILE_OBJECT FileObject;
    ULONGLONG DueBy;
} USERTEST_PEEK, *PUSERTEST_PEEK;

PDEVICE_OBJECT g_device;

struct Log {
    std::mutex lock;
    std::vector<std::string> events;
    RequestSeen lastRequest;
    std::u16string lastCreateFileName;
};

Log& TheLog()
{
    static Log log;
    return log;
}

// Each entry names where a Windows driver may expect it: anything but
// PASSIVE_LEVEL is noted.
void LogEvent(const char* event)
{
    std::string entry = event;
    if (KIRQL irql = KeGetCurrentIrql(); irql != PASSIVE_LEVEL) {
        entry += " at IRQL " + std::to_string(irql);
    }
    std::lock_guard guard(TheLog().lock);
    TheLog().events.push_back(entry);
}

NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

ULONGLONG DueTimeOf(PIRP Irp)
{
    return reinterpret_cast<ULONG_PTR>(Irp->Tail.Overlay.DriverContext[0]);
}

//
// The cancel-safe queue
//

VOID UserTestCsqInsertIrp(PIO_CSQ Csq, PIRP Irp)
{
    PUSERTEST_EXTENSION extension = CONTAINING_RECORD(Csq, USERTEST_EXTENSION, Queue);
    InsertTailList(&extension->QueueHead, &Irp->Tail.Overlay.ListEntry);
}

VOID UserTestCsqRemoveIrp(PIO_CSQ Csq, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Csq);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
}

PIRP UserTestCsqPeekNextIrp(PIO_CSQ Csq, PIRP Irp, PVOID PeekContext)
{
    PUSERTEST_EXTENSION extension = CONTAINING_RECORD(Csq, USERTEST_EXTENSION, Queue);
    PUSERTEST_PEEK peek = static_cast<PUSERTEST_PEEK>(PeekContext);
    PLIST_ENTRY entry = (Irp == NULL) ? extension->QueueHead.Flink : Irp->Tail.Overlay.ListEntry.Flink;

    for (; entry != &extension->QueueHead; entry = entry->Flink) {
        PIRP candidate = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        ULONGLONG due = DueTimeOf(candidate);
        if (peek == NULL) {
            return candidate;
        }
        if (peek->FileObject != NULL && IoGetCurrentIrpStackLocation(candidate)->FileObject != peek->FileObject) {
            continue;
        }
        if (peek->DueBy != 0 && (due == 0 || due > peek->DueBy)) {
            continue;
        }
        return candidate;
    }
    return NULL;
}

VOID UserTestCsqAcquireLock(PIO_CSQ Csq, PKIRQL Irql)
{
    PUSERTEST_EXTENSION extension = CONTAINING_RECORD(Csq, USERTEST_EXTENSION, Queue);
    KeAcquireSpinLock(&extension->QueueLock, Irql);
}

VOID UserTestCsqReleaseLock(PIO_CSQ Csq, KIRQL Irql)
{
    PUSERTEST_EXTENSION extension = CONTAINING_RECORD(Csq, USERTEST_EXTENSION, Queue);
    KeReleaseSpinLock(&extension->QueueLock, Irql);
}

VOID UserTestCsqCompleteCanceledIrp(PIO_CSQ Csq, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Csq);
    CompleteRequest(Irp, STATUS_CANCELLED, 0);
}

// Takes a held request out: any (DueBy 0), or a timed one due by DueBy.
PIRP TakeHeldIrp(PUSERTEST_EXTENSION Extension, ULONGLONG DueBy)
{
    KIRQL irql;
    PIRP found = NULL;

    KeAcquireSpinLock(&Extension->QueueLock, &irql);
    for (PLIST_ENTRY entry = Extension->HeldHead.Flink; entry != &Extension->HeldHead; entry = entry->Flink) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        ULONGLONG due = DueTimeOf(irp);
        if (DueBy == 0 || (due != 0 && due <= DueBy)) {
            RemoveEntryList(entry);
            found = irp;
            break;
        }
    }
    KeReleaseSpinLock(&Extension->QueueLock, irql);
    return found;
}

// Completes every queued request that `Peek` picks.
ULONG FlushQueue(PUSERTEST_EXTENSION Extension, PUSERTEST_PEEK Peek, NTSTATUS Status)
{
    ULONG count = 0;
    PIRP irp;
    while ((irp = IoCsqRemoveNextIrp(&Extension->Queue, Peek)) != NULL) {
        CompleteRequest(irp, Status, 0);
        count++;
    }
    return count;
}

// Completes every request, queued or held.
ULONG FlushAll(PUSERTEST_EXTENSION Extension, NTSTATUS Status)
{
    ULONG count = FlushQueue(Extension, NULL, Status);
    PIRP irp;
    while ((irp = TakeHeldIrp(Extension, 0)) != NULL) {
        CompleteRequest(irp, Status, 0);
        count++;
    }
    return count;
}

// Arms the timer for the earliest timed request still queued or held.
VOID RearmTimer(PUSERTEST_EXTENSION Extension)
{
    KIRQL irql;
    ULONGLONG earliest = 0;
    PLIST_ENTRY heads[] = {&Extension->QueueHead, &Extension->HeldHead};

    KeAcquireSpinLock(&Extension->QueueLock, &irql);
    for (PLIST_ENTRY head : heads) {
        for (PLIST_ENTRY entry = head->Flink; entry != head; entry = entry->Flink) {
            ULONGLONG due = DueTimeOf(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry));
            if (due != 0 && (earliest == 0 || due < earliest)) {
                earliest = due;
            }
        }
    }
    KeReleaseSpinLock(&Extension->QueueLock, irql);

    if (earliest != 0) {
        LARGE_INTEGER dueTime;
        ULONGLONG now = KeQueryInterruptTime();
        dueTime.QuadPart = -static_cast<LONGLONG>(earliest > now ? earliest - now : 1);
        KeSetTimer(&Extension->Timer, dueTime, &Extension->TimerDpc);
    }
}

// The device answers the timed requests that are due.
VOID UserTestTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    PUSERTEST_EXTENSION extension = static_cast<PUSERTEST_EXTENSION>(DeferredContext);
    USERTEST_PEEK peek = {NULL, KeQueryInterruptTime()};
    PIRP irp;

    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);

    for (;;) {
        irp = IoCsqRemoveNextIrp(&extension->Queue, &peek);
        if (irp == NULL) {
            irp = TakeHeldIrp(extension, peek.DueBy);
        }
        if (irp == NULL) {
            break;
        }
        PUSERTEST_PEND_RESULT result = static_cast<PUSERTEST_PEND_RESULT>(irp->AssociatedIrp.SystemBuffer);
        result->Sequence = static_cast<ULONG>(InterlockedIncrement(&extension->Sequence));
        CompleteRequest(irp, STATUS_SUCCESS, sizeof(USERTEST_PEND_RESULT));
    }
    RearmTimer(extension);
}

//
// Create, cleanup, close
//

NTSTATUS UserTestDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUSERTEST_EXTENSION extension = static_cast<PUSERTEST_EXTENSION>(DeviceObject->DeviceExtension);
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;

    LogEvent("CREATE");
    {
        std::lock_guard guard(TheLog().lock);
        TheLog().lastCreateFileName.assign(fileObject->FileName.Buffer,
                                           fileObject->FileName.Length / sizeof(WCHAR));
    }
    if (extension->Gone) {
        return CompleteRequest(Irp, STATUS_DELETE_PENDING, 0);
    }
    return CompleteRequest(Irp, STATUS_SUCCESS, 0);
}

// The page IOCTL_USERTEST_SHARE maps into a file's process (FsContext).
typedef struct _USERTEST_SHARED_PAGE {
    PULONG Kernel;
    PMDL Mdl;
    PVOID User;
} USERTEST_SHARED_PAGE, *PUSERTEST_SHARED_PAGE;

NTSTATUS UserTestShare(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    PFILE_OBJECT fileObject = Stack->FileObject;
    PUCHAR buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    if (Stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG) ||
        Stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG64)) {
        return CompleteRequest(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    PUSERTEST_SHARED_PAGE page = static_cast<PUSERTEST_SHARED_PAGE>(fileObject->FsContext);
    if (page == NULL) {
        page = static_cast<PUSERTEST_SHARED_PAGE>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(USERTEST_SHARED_PAGE), kTag));
        PULONG kernel = static_cast<PULONG>(ExAllocatePool2(POOL_FLAG_NON_PAGED, PAGE_SIZE, kTag));
        PMDL mdl = kernel != NULL ? IoAllocateMdl(kernel, PAGE_SIZE, FALSE, FALSE, NULL) : NULL;
        if (page == NULL || mdl == NULL) {
            if (kernel != NULL) {
                ExFreePoolWithTag(kernel, kTag);
            }
            if (page != NULL) {
                ExFreePoolWithTag(page, kTag);
            }
            return CompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        MmBuildMdlForNonPagedPool(mdl);
        PVOID user = NULL;
        __try {
            user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, NULL, FALSE, NormalPagePriority);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            user = NULL;
        }
        if (user == NULL) {
            IoFreeMdl(mdl);
            ExFreePoolWithTag(kernel, kTag);
            ExFreePoolWithTag(page, kTag);
            return CompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        page->Kernel = kernel;
        page->Mdl = mdl;
        page->User = user;
        fileObject->FsContext = page;
    }
    const ULONG value = *reinterpret_cast<PULONG>(buffer);
    for (ULONG i = 0; i < PAGE_SIZE / sizeof(ULONG); ++i) {
        page->Kernel[i] = value;
    }
    *reinterpret_cast<ULONG64*>(buffer) = reinterpret_cast<ULONG_PTR>(page->User);
    return CompleteRequest(Irp, STATUS_SUCCESS, sizeof(ULONG64));
}

// The file's last handle closed: its queued requests end here.
NTSTATUS UserTestDispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUSERTEST_EXTENSION extension = static_cast<PUSERTEST_EXTENSION>(DeviceObject->DeviceExtension);
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    USERTEST_PEEK peek = {fileObject, 0};

    LogEvent("CLEANUP");
    FlushQueue(extension, &peek, STATUS_CANCELLED);
    // CLEANUP runs in the process of the file's last handle: its view goes here.
    PUSERTEST_SHARED_PAGE page = static_cast<PUSERTEST_SHARED_PAGE>(fileObject->FsContext);
    if (page != NULL) {
        MmUnmapLockedPages(page->User, page->Mdl);
        IoFreeMdl(page->Mdl);
        ExFreePoolWithTag(page->Kernel, kTag);
        ExFreePoolWithTag(page, kTag);
        fileObject->FsContext = NULL;
    }
    return CompleteRequest(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS UserTestDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    LogEvent("CLOSE");
    return CompleteRequest(Irp, STATUS_SUCCESS, 0);
}

//
// Device control
//

NTSTATUS UserTestNeither(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    PULONG input = static_cast<PULONG>(Stack->Parameters.DeviceIoControl.Type3InputBuffer);
    PULONG output = static_cast<PULONG>(Irp->UserBuffer);
    NTSTATUS status = STATUS_SUCCESS;

    if (Stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG) ||
        Stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
        return CompleteRequest(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    __try {
        if (Irp->RequestorMode != KernelMode) {
            ProbeForRead(input, sizeof(ULONG), sizeof(ULONG));
            ProbeForWrite(output, sizeof(ULONG), sizeof(ULONG));
        }
        *output = *input + 1;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    return CompleteRequest(Irp, status, NT_SUCCESS(status) ? sizeof(ULONG) : 0);
}

NTSTATUS UserTestDeviceControl(PUSERTEST_EXTENSION Extension, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);

    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_USERTEST_ECHO:
    case IOCTL_USERTEST_WRITE_ECHO: {
        ULONG echoed = inputLength < outputLength ? inputLength : outputLength;
        if (outputLength > echoed) {
            RtlFillMemory(buffer + echoed, outputLength - echoed, USERTEST_SCRIBBLE);
        }
        return CompleteRequest(Irp, STATUS_SUCCESS, echoed);
    }

    case IOCTL_USERTEST_COMPLETE: {
        if (inputLength < sizeof(USERTEST_COMPLETION)) {
            return CompleteRequest(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        PUSERTEST_COMPLETION completion = reinterpret_cast<PUSERTEST_COMPLETION>(buffer);
        return CompleteRequest(Irp, completion->Status, completion->Information);
    }

    case IOCTL_USERTEST_PEND: {
        if (inputLength < sizeof(USERTEST_PEND) || outputLength < sizeof(USERTEST_PEND_RESULT)) {
            return CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
        }
        PUSERTEST_PEND pend = reinterpret_cast<PUSERTEST_PEND>(buffer);
        ULONGLONG due = pend->DelayMs != 0 ? KeQueryInterruptTime() + 10000ULL * pend->DelayMs : 0;
        Irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(due));
        if ((pend->Flags & USERTEST_PEND_UNCANCELABLE) != 0) {
            KIRQL irql;
            IoMarkIrpPending(Irp);
            KeAcquireSpinLock(&Extension->QueueLock, &irql);
            InsertTailList(&Extension->HeldHead, &Irp->Tail.Overlay.ListEntry);
            KeReleaseSpinLock(&Extension->QueueLock, irql);
        } else {
            IoCsqInsertIrp(&Extension->Queue, Irp, NULL);
        }
        if (due != 0) {
            RearmTimer(Extension);
        }
        return STATUS_PENDING;
    }

    case IOCTL_USERTEST_NEITHER:
        return UserTestNeither(Irp, stack);

    case IOCTL_USERTEST_SHARE:
        return UserTestShare(Irp, stack);

    default:
        return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS UserTestDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUSERTEST_EXTENSION extension = static_cast<PUSERTEST_EXTENSION>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;

    {
        std::lock_guard guard(TheLog().lock);
        TheLog().lastRequest = {Irp->RequestorMode, stack->FileObject, Irp->Tail.Overlay.OriginalFileObject,
                                Irp->Tail.Overlay.Thread, PsGetCurrentProcess()};
    }
    status = IoAcquireRemoveLock(&extension->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(Irp, status, 0);
    }
    if (extension->Gone) {
        status = CompleteRequest(Irp, STATUS_DELETE_PENDING, 0);
    } else {
        status = UserTestDeviceControl(extension, Irp);
    }
    IoReleaseRemoveLock(&extension->RemoveLock, Irp);
    return status;
}

//
// Plug and Play and power
//

NTSTATUS UserTestSignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardIrpSynchronously(PDEVICE_OBJECT LowerDevice, PIRP Irp)
{
    KEVENT event;
    NTSTATUS status;

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, UserTestSignalCompletion, &event, TRUE, TRUE, TRUE);
    status = IoCallDriver(LowerDevice, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}

VOID UserTestDeviceGone(PUSERTEST_EXTENSION Extension)
{
    InterlockedExchange(&Extension->Gone, 1);
    if (Extension->InterfaceEnabled) {
        IoSetDeviceInterfaceState(&Extension->InterfaceName, FALSE);
        IoSetDeviceInterfaceState(&Extension->ControlInterfaceName, FALSE);
        Extension->InterfaceEnabled = FALSE;
    }
    KeCancelTimer(&Extension->Timer);
    FlushAll(Extension, STATUS_DELETE_PENDING);
}

NTSTATUS UserTestDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUSERTEST_EXTENSION extension = static_cast<PUSERTEST_EXTENSION>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;

    status = IoAcquireRemoveLock(&extension->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(Irp, status, 0);
    }

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = ForwardIrpSynchronously(extension->LowerDevice, Irp);
        if (NT_SUCCESS(status)) {
            IoSetDeviceInterfaceState(&extension->InterfaceName, TRUE);
            IoSetDeviceInterfaceState(&extension->ControlInterfaceName, TRUE);
            extension->InterfaceEnabled = TRUE;
        }
        CompleteRequest(Irp, status, 0);
        IoReleaseRemoveLock(&extension->RemoveLock, Irp);
        return status;

    case IRP_MN_SURPRISE_REMOVAL:
        LogEvent("SURPRISE_REMOVAL");
        UserTestDeviceGone(extension);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;

    case IRP_MN_REMOVE_DEVICE:
        LogEvent("REMOVE_DEVICE");
        UserTestDeviceGone(extension);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(extension->LowerDevice, Irp);
        IoReleaseRemoveLockAndWait(&extension->RemoveLock, Irp);
        KeFlushQueuedDpcs();
        RtlFreeUnicodeString(&extension->InterfaceName);
        RtlFreeUnicodeString(&extension->ControlInterfaceName);
        IoDetachDevice(extension->LowerDevice);
        g_device = NULL;
        IoDeleteDevice(extension->Self);
        return status;

    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;

    default:
        break;
    }

    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(extension->LowerDevice, Irp);
    IoReleaseRemoveLock(&extension->RemoveLock, Irp);
    return status;
}

NTSTATUS UserTestDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUSERTEST_EXTENSION extension = static_cast<PUSERTEST_EXTENSION>(DeviceObject->DeviceExtension);
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(extension->LowerDevice, Irp);
}

NTSTATUS UserTestAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT fdo;
    PUSERTEST_EXTENSION extension;
    UNICODE_STRING reference;
    NTSTATUS status;

    status = IoCreateDevice(DriverObject, sizeof(USERTEST_EXTENSION), NULL, FILE_DEVICE_UNKNOWN,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    extension = static_cast<PUSERTEST_EXTENSION>(fdo->DeviceExtension);
    extension->Self = fdo;
    extension->Pdo = PhysicalDeviceObject;
    IoInitializeRemoveLock(&extension->RemoveLock, kTag, 0, 0);
    InitializeListHead(&extension->QueueHead);
    InitializeListHead(&extension->HeldHead);
    KeInitializeSpinLock(&extension->QueueLock);
    IoCsqInitialize(&extension->Queue, UserTestCsqInsertIrp, UserTestCsqRemoveIrp, UserTestCsqPeekNextIrp,
                    UserTestCsqAcquireLock, UserTestCsqReleaseLock, UserTestCsqCompleteCanceledIrp);
    KeInitializeTimer(&extension->Timer);
    KeInitializeDpc(&extension->TimerDpc, UserTestTimerDpc, extension);

    status = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_USERTEST, NULL,
                                       &extension->InterfaceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    RtlInitUnicodeString(&reference, u"control");
    status = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_USERTEST_CONTROL, &reference,
                                       &extension->ControlInterfaceName);
    if (!NT_SUCCESS(status)) {
        RtlFreeUnicodeString(&extension->InterfaceName);
        IoDeleteDevice(fdo);
        return status;
    }
    extension->LowerDevice = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (extension->LowerDevice == NULL) {
        RtlFreeUnicodeString(&extension->InterfaceName);
        RtlFreeUnicodeString(&extension->ControlInterfaceName);
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    g_device = fdo;
    return STATUS_SUCCESS;
}

VOID UserTestUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
}

}  // namespace

std::vector<std::string> Events()
{
    std::lock_guard guard(TheLog().lock);
    return TheLog().events;
}

RequestSeen LastRequest()
{
    std::lock_guard guard(TheLog().lock);
    return TheLog().lastRequest;
}

std::u16string LastCreateFileName()
{
    std::lock_guard guard(TheLog().lock);
    return TheLog().lastCreateFileName;
}

void ResetLog()
{
    std::lock_guard guard(TheLog().lock);
    TheLog().events.clear();
    TheLog().lastRequest = {};
    TheLog().lastCreateFileName.clear();
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    DriverObject->MajorFunction[IRP_MJ_CREATE] = UserTestDispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = UserTestDispatchCleanup;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = UserTestDispatchClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = UserTestDispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = UserTestDispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = UserTestDispatchPower;
    DriverObject->DriverExtension->AddDevice = UserTestAddDevice;
    DriverObject->DriverUnload = UserTestUnload;
    return STATUS_SUCCESS;
}

ULONG CompletePendingRequests(NTSTATUS status)
{
    if (g_device == NULL) {
        return 0;
    }
    return FlushAll(static_cast<PUSERTEST_EXTENSION>(g_device->DeviceExtension), status);
}

ULONG QueuedRequestCount()
{
    if (g_device == NULL) {
        return 0;
    }
    PUSERTEST_EXTENSION extension = static_cast<PUSERTEST_EXTENSION>(g_device->DeviceExtension);
    ULONG count = 0;
    KIRQL irql;
    PLIST_ENTRY heads[] = {&extension->QueueHead, &extension->HeldHead};
    KeAcquireSpinLock(&extension->QueueLock, &irql);
    for (PLIST_ENTRY head : heads) {
        for (PLIST_ENTRY entry = head->Flink; entry != head; entry = entry->Flink) {
            count++;
        }
    }
    KeReleaseSpinLock(&extension->QueueLock, irql);
    return count;
}

}  // namespace usertest
