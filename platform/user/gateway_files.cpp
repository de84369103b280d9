// The gateway's device files: IRP_MJ_CREATE, DEVICE_CONTROL, CLEANUP and
// CLOSE as the Windows I/O manager sends them for a user process, cancelling,
// and what a process's end does to its files and requests.
//
// Every request is an IRP the gateway allocates with a completion routine in
// the driver's stack location; the routine does the I/O manager's final
// processing (copy-back, status block, event, completion packet) and keeps
// the IRP until nobody can still cancel it.
#include "gateway_internal.h"
#include "gateway_host.h"
#include "gateway_remote.h"

#include "io_manager.h"
#include "pnp.h"
#include "pool.h"
#include "verifier.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <list>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace platform::gateway {

namespace {

constexpr ULONG kSystemBufferTag = MakeTag("IrpB");
// FILE_OBJECT.Flags of a file opened without FILE_FLAG_OVERLAPPED.
constexpr ULONG kFoSynchronousIo = 0x00000002;
// IRP_MJ_CREATE's Parameters.Create.Options for such a file.
constexpr ULONG kFileSynchronousIoNonalert = 0x00000020;
// The file access rights a control code's access bits ask for.
constexpr ACCESS_MASK kFileReadData = 0x0001;
constexpr ACCESS_MASK kFileWriteData = 0x0002;

// A file object and what the I/O manager keeps with it. The FILE_OBJECT comes
// first, so a PFILE_OBJECT is the record's address.
struct FileRecord {
    FILE_OBJECT file;
    std::u16string fileName;          // "\reference" when the interface has a reference string
    PDEVICE_OBJECT target = nullptr;  // top of the stack at open, referenced: requests go here
    PDEVICE_OBJECT pdo = nullptr;     // referenced: the PnP manager counts handles by it
    bool synchronous = false;
    ACCESS_MASK access = 0;
    bool created = false;             // IRP_MJ_CREATE succeeded: IRP_MJ_CLOSE is owed
    CompletionPort* port = nullptr;   // referenced; set once
    ULONG_PTR key = 0;
};

static_assert(std::is_standard_layout_v<FileRecord> && offsetof(FileRecord, file) == 0);

FileRecord& RecordOf(PVOID fileObject)
{
    return *reinterpret_cast<FileRecord*>(fileObject);
}

// One IRP the gateway sent and what its end must do.
struct Request {
    PIRP irp = nullptr;
    FileRecord* file = nullptr;
    bool holdsFile = false;           // a reference on the file object, dropped at the end
    PEPROCESS process = nullptr;
    ULONGLONG threadId = 0;
    bool tracked = false;             // in its process's pending list
    bool orphaned = false;            // its process ended: its memory is gone
    ULONG ioControlCode = 0;

    // METHOD_BUFFERED
    PVOID systemBuffer = nullptr;
    void* userOutput = nullptr;
    ULONG outputLength = 0;

    // Reporting the end
    ULONG_PTR* ioStatus = nullptr;
    PKEVENT event = nullptr;          // referenced
    PVOID packetContext = nullptr;
    bool waited = false;              // the issuer waits on `done`
    KEVENT done;

    std::atomic<bool> completed{false};
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;

    // The issuer, the IRP until its completion, and each canceller.
    std::atomic<int> holds{0};
};

// A user process's pending requests and open files.
struct ProcessIo {
    std::list<Request*> pending;
    std::vector<HANDLE> files;
};

struct GatewayState {
    std::mutex lock;
    std::unordered_map<PEPROCESS, ProcessIo> processes;
    // Files whose last reference went at raised IRQL; CLOSE goes out at PASSIVE_LEVEL.
    std::vector<FileRecord*> deferredCloses;
};

GatewayState& State()
{
    static GatewayState state;
    return state;
}

void ReleaseRequest(Request* request)
{
    if (request->holds.fetch_sub(1) == 1) {
        if (request->irp != nullptr) {
            IoFreeIrp(request->irp);
        }
        delete request;
    }
}

void Untrack(Request& request)
{
    if (!request.tracked) {
        return;
    }
    request.tracked = false;
    auto it = State().processes.find(request.process);
    if (it != State().processes.end()) {
        it->second.pending.remove(&request);
    }
}

// The I/O manager's final processing of a request.
void FinishRequest(Request& request, PIRP irp)
{
    const NTSTATUS status = irp->IoStatus.Status;
    const ULONG_PTR information = irp->IoStatus.Information;
    bool orphaned;
    CompletionPort* port = nullptr;
    ULONG_PTR key = 0;
    {
        std::lock_guard guard(State().lock);
        Untrack(request);
        orphaned = request.orphaned;
        if (request.file != nullptr) {
            port = request.file->port;
            key = request.file->key;
        }
    }

    if (request.systemBuffer != nullptr) {
        // Exactly Information bytes go back, unless the request failed (a
        // warning such as STATUS_BUFFER_OVERFLOW still copies).
        if (request.userOutput != nullptr && !NT_ERROR(status) && information != 0 && !orphaned) {
            ULONG_PTR length = information;
            if (length > request.outputLength) {
                char code[16];
                std::snprintf(code, sizeof(code), "0x%08X", request.ioControlCode);
                ReportViolation("INFORMATION_EXCEEDS_OUTPUT_BUFFER",
                                std::string("IOCTL ") + code + " from user mode completed with Information " +
                                    std::to_string(length) + ", beyond its " + std::to_string(request.outputLength) +
                                    "-byte output buffer (only that much was copied back)",
                                Kernel::Current().Io().DriverName(request.file->target->DriverObject));
                length = request.outputLength;
            }
            std::memcpy(request.userOutput, request.systemBuffer, length);
        }
        Kernel::Current().GetPool().Free(request.systemBuffer, kSystemBufferTag, std::source_location::current());
        request.systemBuffer = nullptr;
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }

    request.status = status;
    request.information = information;
    request.completed.store(true);

    // A request that failed at once reports through its return value alone:
    // no status block, no event, no completion packet.
    const bool reports = !NT_ERROR(status) || irp->PendingReturned;
    if (reports) {
        if (request.ioStatus != nullptr && !orphaned) {
            __atomic_store_n(&request.ioStatus[1], information, __ATOMIC_RELAXED);
            __atomic_store_n(&request.ioStatus[0], static_cast<ULONG_PTR>(static_cast<ULONG>(status)),
                             __ATOMIC_RELEASE);
        }
        if (request.event != nullptr) {
            KeSetEvent(request.event, IO_NO_INCREMENT, FALSE);
        } else if (request.holdsFile) {
            KeSetEvent(&request.file->file.Event, IO_NO_INCREMENT, FALSE);
        }
        if (port != nullptr && request.packetContext != nullptr && !orphaned) {
            QueuePacket(port, CompletionPacket{key, request.packetContext, status, information});
        }
    }
    if (request.waited) {
        KeSetEvent(&request.done, IO_NO_INCREMENT, FALSE);
    }
    if (request.event != nullptr) {
        ObDereferenceObject(request.event);
        request.event = nullptr;
    }
    if (request.holdsFile) {
        // Possibly the last reference: the file's CLOSE then waits for PASSIVE_LEVEL.
        request.holdsFile = false;
        ObDereferenceObject(&request.file->file);
    }
}

NTSTATUS RequestCompleted(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* request = static_cast<Request*>(Context);
    FinishRequest(*request, Irp);
    ReleaseRequest(request);
    // The IRP is the gateway's: it is freed once no canceller holds it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A request with its IRP, held by the issuer and by the IRP. NULL when the
// pool has no IRP for it.
Request* NewRequest(FileRecord& file, UCHAR majorFunction, const std::source_location& caller)
{
    PIRP irp = IoAllocateIrp(file.target->StackSize, FALSE, caller);
    if (irp == nullptr) {
        return nullptr;
    }
    auto* request = new Request;
    request->irp = irp;
    request->file = &file;
    request->holds.store(2);
    KeInitializeEvent(&request->done, NotificationEvent, FALSE);

    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = &file.file;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = majorFunction;
    stack->FileObject = &file.file;
    IoSetCompletionRoutine(irp, RequestCompleted, request, TRUE, TRUE, TRUE);
    return request;
}

// Sends the request and, when it pends, waits for its end. Answers its final status.
NTSTATUS SendAndWait(Request& request, const std::source_location& caller)
{
    request.waited = true;
    NTSTATUS status = IoCallDriver(request.file->target, request.irp, caller);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&request.done, Executive, UserMode, FALSE, nullptr, caller);
        status = request.status;
    }
    return status;
}

// CREATE, CLEANUP and CLOSE: sent synchronously on the calling thread.
template <typename Setup>
NTSTATUS SendFileRequest(FileRecord& file, UCHAR majorFunction, const std::source_location& caller, Setup&& setup)
{
    Request* request = NewRequest(file, majorFunction, caller);
    if (request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    setup(IoGetNextIrpStackLocation(request->irp));
    NTSTATUS status = SendAndWait(*request, caller);
    ReleaseRequest(request);
    return status;
}

void FreeFileRecord(FileRecord* record)
{
    if (record->port != nullptr) {
        ObDereferenceObject(record->port);
    }
    ObDereferenceObject(record->target);
    ObDereferenceObject(record->pdo);
    delete record;
}

// The file object's last reference is gone: IRP_MJ_CLOSE, then the PnP
// manager learns that the device has one handle less.
void CloseFileObject(FileRecord* record)
{
    SendFileRequest(*record, IRP_MJ_CLOSE, std::source_location::current(), [](PIO_STACK_LOCATION) {});
    Kernel::Current().Pnp().HandleClosed(record->pdo);
    FreeFileRecord(record);
}

void FileObjectReleased(void* object)
{
    FileRecord* record = &RecordOf(object);
    if (!record->created) {
        // A failed create owes no CLOSE.
        FreeFileRecord(record);
        return;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        // A completion at DISPATCH_LEVEL dropped the last reference.
        std::lock_guard guard(State().lock);
        State().deferredCloses.push_back(record);
        return;
    }
    CloseFileObject(record);
}

// Cancels the process's requests that `matches` picks; answers how many.
template <typename Match>
size_t CancelMatching(PEPROCESS process, Match&& matches, const std::source_location& caller)
{
    std::vector<Request*> picked;
    {
        std::lock_guard guard(State().lock);
        auto it = State().processes.find(process);
        if (it == State().processes.end()) {
            return 0;
        }
        for (Request* request : it->second.pending) {
            if (matches(*request)) {
                // Held, so that the IRP outlives its completion until IoCancelIrp is done with it.
                request->holds.fetch_add(1);
                picked.push_back(request);
            }
        }
    }
    for (Request* request : picked) {
        IoCancelIrp(request->irp, caller);
        ReleaseRequest(request);
    }
    return picked.size();
}

void ProcessEnding(PEPROCESS process)
{
    const auto caller = std::source_location::current();
    RunDeferredWork();
    // As at the exit of its threads: every pending request is cancelled...
    CancelMatching(process, [](const Request&) { return true; }, caller);
    // ...then the handles close (CLEANUP lets drivers finish what ignored the cancel).
    std::vector<HANDLE> files;
    {
        std::lock_guard guard(State().lock);
        files = State().processes[process].files;
    }
    HandleTable& table = Kernel::Current().Processes().Handles(process);
    for (HANDLE handle : files) {
        if (std::optional<HandleTable::Entry> entry = table.Lookup(handle); entry) {
            CloseFileHandle(process, handle, entry->object, caller);
        }
    }
    // What still runs completes into nothing of the process's.
    {
        std::lock_guard guard(State().lock);
        auto it = State().processes.find(process);
        for (Request* request : it->second.pending) {
            request->orphaned = true;
            request->tracked = false;
        }
        State().processes.erase(it);
    }
    RunDeferredWork();
}

ProcessIo& ProcessIoOf(PEPROCESS process)
{
    auto [it, added] = State().processes.try_emplace(process);
    if (added) {
        Kernel::Current().Processes().AddExitCallback(process, ProcessEnding);
    }
    return it->second;
}

}  // namespace

void CancelProcessRequests(PEPROCESS process)
{
    CancelMatching(process, [](const Request&) { return true; }, std::source_location::current());
}

void RunDeferredWork()
{
    for (;;) {
        FileRecord* record;
        {
            std::lock_guard guard(State().lock);
            if (State().deferredCloses.empty()) {
                return;
            }
            record = State().deferredCloses.front();
            State().deferredCloses.erase(State().deferredCloses.begin());
        }
        CloseFileObject(record);
    }
}

namespace {

// The I/O manager's side of an open: a file object on `target` (referenced;
// the record keeps it), IRP_MJ_CREATE, and a handle in the process.
NTSTATUS OpenFile(PEPROCESS process, PDEVICE_OBJECT target, std::u16string fileName, PFILE_OBJECT related,
                  const OpenParameters& parameters, HANDLE* file, const std::source_location& caller)
{
    Kernel& kernel = Kernel::Current();
    auto* record = new FileRecord{};
    record->target = target;
    DeviceNode* node = kernel.Pnp().NodeOf(target);
    record->pdo = node != nullptr ? node->Pdo() : target;
    ObReferenceObject(record->pdo, caller);
    record->synchronous = !parameters.overlapped;
    record->access = parameters.access;
    record->fileName = std::move(fileName);

    FILE_OBJECT& fileObject = record->file;
    fileObject.Type = IO_TYPE_FILE;
    fileObject.Size = sizeof(FILE_OBJECT);
    // As on Windows, the file names the device that was opened by name (the
    // PDO behind the interface); requests go to the top of its stack.
    fileObject.DeviceObject = record->pdo;
    fileObject.RelatedFileObject = related;
    fileObject.ReadAccess = (parameters.access & kFileReadData) != 0;
    fileObject.WriteAccess = (parameters.access & kFileWriteData) != 0;
    fileObject.SharedRead = (parameters.shareAccess & 0x1) != 0;
    fileObject.SharedWrite = (parameters.shareAccess & 0x2) != 0;
    fileObject.SharedDelete = (parameters.shareAccess & 0x4) != 0;
    fileObject.Flags = record->synchronous ? kFoSynchronousIo : 0;
    fileObject.FileName.Buffer = record->fileName.data();
    fileObject.FileName.Length = static_cast<USHORT>(record->fileName.size() * sizeof(WCHAR));
    fileObject.FileName.MaximumLength = fileObject.FileName.Length;
    KeInitializeEvent(&fileObject.Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&fileObject.Event, NotificationEvent, FALSE);
    kernel.Objects().Register(&fileObject, *IoFileObjectType, FileObjectReleased);

    NTSTATUS status = SendFileRequest(*record, IRP_MJ_CREATE, caller, [&](PIO_STACK_LOCATION stack) {
        stack->Parameters.Create.Options =
            (parameters.disposition << 24) | (record->synchronous ? kFileSynchronousIoNonalert : 0);
        stack->Parameters.Create.ShareAccess = static_cast<USHORT>(parameters.shareAccess);
    });
    if (!NT_SUCCESS(status)) {
        kernel.Objects().Dereference(&fileObject, caller);
        return status;
    }
    record->created = true;
    kernel.Pnp().HandleOpened(record->pdo);

    // Files are always waitable; the handle holds the object from here.
    *file = kernel.Processes().Handles(process).Insert(&fileObject, *IoFileObjectType,
                                                       parameters.access | SYNCHRONIZE, caller);
    kernel.Objects().Dereference(&fileObject, caller);
    std::lock_guard guard(State().lock);
    ProcessIoOf(process).files.push_back(*file);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS OpenDevice(std::u16string_view ntPath, const OpenParameters& parameters, HANDLE* file,
                    const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::OpenDevice(*link, ntPath, parameters, file);
    }
    EntryScope entry("CreateFile", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    PnpManager::InterfaceTarget target;
    NTSTATUS status = Kernel::Current().Pnp().OpenInterface(ntPath, &target);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string fileName;
    if (!target.referenceString.empty()) {
        fileName = u"\\" + target.referenceString;
    }
    return OpenFile(entry.Process(), target.device, std::move(fileName), nullptr, parameters, file, caller);
}

NTSTATUS OpenRelated(HANDLE parent, std::u16string_view name, const OpenParameters& parameters, HANDLE* file,
                     const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::OpenRelated(*link, parent, name, parameters, file);
    }
    EntryScope entry("NtCreateFile", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    if (name.size() * sizeof(WCHAR) > 0xFFFE) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    PVOID parentObject;
    NTSTATUS status = ReferenceHandle(parent, 0, *IoFileObjectType, &parentObject, caller);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FileRecord& parentRecord = RecordOf(parentObject);
    // The new file goes to the same stack; the parent's file object is held
    // by the I/O manager only for the create (a driver that needs it longer
    // references it).
    PDEVICE_OBJECT target = parentRecord.target;
    ObReferenceObject(target, caller);
    status = OpenFile(entry.Process(), target, std::u16string(name), &parentRecord.file, parameters, file, caller);
    ObDereferenceObject(parentObject, caller);
    return status;
}

NTSTATUS DeviceControl(HANDLE file, ULONG ioControlCode, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength, const AsyncTarget* target, ULONG_PTR* information,
                       const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        if (remote::IsStreamControl(ioControlCode)) {
            return remote::StreamControl(*link, file, ioControlCode, output, outputLength, target, information);
        }
        return remote::DeviceControl(*link, file, ioControlCode, input, inputLength, output, outputLength, target,
                                     information);
    }
    *information = 0;
    EntryScope entry("DeviceIoControl", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    PVOID fileObject;
    NTSTATUS status = ReferenceHandle(file, 0, *IoFileObjectType, &fileObject, caller);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FileRecord& record = RecordOf(fileObject);
    // On any early way out, the file reference goes with the answer.
    auto fail = [&](NTSTATUS failure) {
        ObDereferenceObject(fileObject, caller);
        return failure;
    };

    // The access the code asks for must be granted by the handle.
    const ULONG requiredAccess = (ioControlCode >> 14) & 3;
    if (((requiredAccess & FILE_READ_ACCESS) != 0 && (record.access & kFileReadData) == 0) ||
        ((requiredAccess & FILE_WRITE_ACCESS) != 0 && (record.access & kFileWriteData) == 0)) {
        return fail(STATUS_ACCESS_DENIED);
    }
    const ULONG method = METHOD_FROM_CTL_CODE(ioControlCode);
    if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08X", ioControlCode);
        ReportViolation("DIRECT_IO_NOT_SUPPORTED",
                        std::string("DeviceIoControl with IOCTL ") + code +
                            ", which uses METHOD_IN_DIRECT or METHOD_OUT_DIRECT; the platform has no MDLs for user "
                            "buffers (use METHOD_BUFFERED)",
                        caller);
        return fail(STATUS_NOT_SUPPORTED);
    }
    // The I/O manager probes the caller's buffers for buffered requests.
    if (method == METHOD_BUFFERED &&
        ((input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0))) {
        return fail(STATUS_ACCESS_VIOLATION);
    }
    PKEVENT event = nullptr;
    if (target != nullptr && target->event != nullptr) {
        PVOID object;
        status = ReferenceHandle(target->event, EVENT_MODIFY_STATE, *ExEventObjectType, &object, caller);
        if (!NT_SUCCESS(status)) {
            return fail(status);
        }
        event = static_cast<PKEVENT>(object);
    }
    auto dropEvent = [&] {
        if (event != nullptr) {
            ObDereferenceObject(event, caller);
        }
    };

    Request* request = NewRequest(record, IRP_MJ_DEVICE_CONTROL, caller);
    if (request == nullptr) {
        dropEvent();
        return fail(STATUS_INSUFFICIENT_RESOURCES);
    }
    PIRP irp = request->irp;
    request->ioControlCode = ioControlCode;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    stack->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    if (method == METHOD_BUFFERED) {
        // One system buffer serves both ways. Beyond the input it is not
        // initialised: what a driver leaves unwritten and reports anyway is
        // pool garbage, as on Windows.
        const ULONG length = std::max(inputLength, outputLength);
        if (length != 0) {
            PVOID buffer = Kernel::Current().GetPool().Allocate(false, length, kSystemBufferTag, false, caller);
            if (buffer == nullptr) {
                // Nobody has seen the IRP: it goes back without a completion.
                request->holds.store(1);
                ReleaseRequest(request);
                dropEvent();
                return fail(STATUS_INSUFFICIENT_RESOURCES);
            }
            if (inputLength != 0) {
                std::memcpy(buffer, input, inputLength);
            }
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            request->systemBuffer = buffer;
            if (output != nullptr && outputLength != 0) {
                irp->Flags |= IRP_INPUT_OPERATION;
                request->userOutput = output;
                request->outputLength = outputLength;
            }
        }
    } else {
        stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
    }
    irp->UserBuffer = output;

    // The file reference taken above is the request's from here.
    request->holdsFile = true;
    request->process = entry.Process();
    request->threadId = CurrentThread().Id;
    request->event = event;
    if (target != nullptr) {
        request->ioStatus = target->ioStatus;
        request->packetContext = target->packetContext;
        irp->Overlay.AsynchronousParameters.UserApcContext = target->packetContext;
    }
    if (event != nullptr) {
        KeClearEvent(event);
    }
    KeClearEvent(&record.file.Event);
    {
        std::lock_guard guard(State().lock);
        ProcessIoOf(entry.Process()).pending.push_back(request);
        request->tracked = true;
    }

    if (target == nullptr || record.synchronous) {
        status = SendAndWait(*request, caller);
    } else {
        status = IoCallDriver(record.target, irp, caller);
    }
    if (status != STATUS_PENDING && request->completed.load()) {
        *information = request->information;
    }
    ReleaseRequest(request);
    return status;
}

NTSTATUS CancelRequests(HANDLE file, CancelScope scope, const void* ioStatus, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::CancelRequests(*link, file, scope, ioStatus);
    }
    EntryScope entry(scope == CancelScope::CallingThread ? "CancelIo" : "CancelIoEx", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    PVOID fileObject;
    NTSTATUS status = ReferenceHandle(file, 0, *IoFileObjectType, &fileObject, caller);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const FileRecord* record = &RecordOf(fileObject);
    const ULONGLONG threadId = CurrentThread().Id;
    size_t cancelled = CancelMatching(
        entry.Process(),
        [&](const Request& request) {
            return request.file == record && (scope == CancelScope::Process || request.threadId == threadId) &&
                   (ioStatus == nullptr || request.ioStatus == ioStatus);
        },
        caller);
    ObDereferenceObject(fileObject, caller);
    return cancelled != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS CloseFileHandle(PEPROCESS process, HANDLE handle, PVOID fileObject, const std::source_location& caller)
{
    // Held across the close, so that CLOSE cannot overtake CLEANUP.
    ObReferenceObject(fileObject, caller);
    NTSTATUS status = Kernel::Current().Processes().Handles(process).Close(handle, caller);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(fileObject, caller);
        return status;
    }
    {
        std::lock_guard guard(State().lock);
        if (auto it = State().processes.find(process); it != State().processes.end()) {
            std::erase(it->second.files, handle);
        }
    }
    // Each file has one handle, so this was the last: the driver cleans up
    // what it holds for the file (queued requests first of all).
    SendFileRequest(RecordOf(fileObject), IRP_MJ_CLEANUP, caller, [](PIO_STACK_LOCATION) {});
    ObDereferenceObject(fileObject, caller);
    return STATUS_SUCCESS;
}

NTSTATUS AssociateCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::AssociateCompletionPort(*link, file, port, key);
    }
    EntryScope entry("CreateIoCompletionPort", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    PVOID fileObject;
    NTSTATUS status = ReferenceHandle(file, 0, *IoFileObjectType, &fileObject, caller);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID portObject;
    status = ReferenceHandle(port, 0, IoCompletionObjectType(), &portObject, caller);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(fileObject, caller);
        return status;
    }
    FileRecord& record = RecordOf(fileObject);
    {
        std::lock_guard guard(State().lock);
        // A file takes one port for its life, and only an overlapped file takes one.
        if (record.port == nullptr && !record.synchronous) {
            record.port = static_cast<CompletionPort*>(portObject);
            record.key = key;
            portObject = nullptr;  // the file keeps this reference
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
    }
    if (portObject != nullptr) {
        ObDereferenceObject(portObject, caller);
    }
    ObDereferenceObject(fileObject, caller);
    return status;
}

}  // namespace platform::gateway
