// The gateway's I/O completion ports: a queue of packets that I/O completions
// and PostQueuedCompletionStatus fill and GetQueuedCompletionStatus empties,
// oldest first.
#include "gateway_internal.h"
#include "gateway_remote.h"

#include "io_manager.h"

#include <deque>
#include <mutex>

namespace platform::gateway {

struct CompletionPort {
    KSEMAPHORE packets;  // one count per queued packet: a satisfied wait owns one
    KEVENT rundown;      // set when the port's handle is closed
    std::mutex lock;
    std::deque<CompletionPacket> queue;
    int waiters = 0;  // threads inside RemoveCompletion's wait (under lock)
};

namespace {

constexpr ACCESS_MASK kIoCompletionAllAccess = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;
constexpr ACCESS_MASK kIoCompletionModifyState = 0x0002;

}  // namespace

void QueuePacket(CompletionPort* port, const CompletionPacket& packet)
{
    {
        std::lock_guard guard(port->lock);
        port->queue.push_back(packet);
    }
    KeReleaseSemaphore(&port->packets, IO_NO_INCREMENT, 1, FALSE);
}

void RundownPort(PVOID portObject)
{
    KeSetEvent(&static_cast<CompletionPort*>(portObject)->rundown, IO_NO_INCREMENT, FALSE);
}

NTSTATUS CreateCompletionPort(HANDLE* port, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::CreateCompletionPort(*link, port);
    }
    EntryScope entry("CreateIoCompletionPort", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    if (UserAllocationFails(entry.Process())) {
        *port = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* created = new CompletionPort;
    KeInitializeSemaphore(&created->packets, 0, MAXLONG);
    KeInitializeEvent(&created->rundown, NotificationEvent, FALSE);
    ObjectManager& objects = Kernel::Current().Objects();
    objects.Register(created, IoCompletionObjectType(),
                     [](void* object) { delete static_cast<CompletionPort*>(object); });
    *port = Kernel::Current().Processes().Handles(entry.Process()).Insert(created, IoCompletionObjectType(),
                                                                          kIoCompletionAllAccess, caller);
    objects.Dereference(created, caller);
    return STATUS_SUCCESS;
}

NTSTATUS RemoveCompletion(HANDLE port, const ULONG* timeoutMs, CompletionPacket* packet,
                          const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::RemoveCompletion(*link, port, timeoutMs, packet);
    }
    EntryScope entry("GetQueuedCompletionStatus", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    PVOID object;
    NTSTATUS status = ReferenceHandle(port, kIoCompletionModifyState, IoCompletionObjectType(), &object, caller);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* queue = static_cast<CompletionPort*>(object);
    // While the process ends, the wait ends too, as its threads would.
    std::shared_ptr<KEVENT> ending = ProcessEndingEvent(entry.Process());
    PVOID waitObjects[] = {&queue->packets, &queue->rundown, ending.get()};
    LARGE_INTEGER timeout;
    if (timeoutMs != nullptr) {
        timeout.QuadPart = -static_cast<LONGLONG>(*timeoutMs) * 10'000;
    }
    {
        std::lock_guard guard(queue->lock);
        ++queue->waiters;
    }
    status = KeWaitForMultipleObjects(3, waitObjects, WaitAny, UserRequest, UserMode, FALSE,
                                      timeoutMs != nullptr ? &timeout : nullptr, nullptr, caller);
    {
        // The packet leaves the queue together with its waiter, so that an
        // idle check never sees an empty queue with the taker still counted.
        std::lock_guard guard(queue->lock);
        --queue->waiters;
        if (status == STATUS_WAIT_0) {
            *packet = queue->queue.front();
            queue->queue.pop_front();
            status = STATUS_SUCCESS;
        } else if (status == STATUS_WAIT_1) {
            status = STATUS_ABANDONED_WAIT_0;
        } else if (status == static_cast<NTSTATUS>(STATUS_WAIT_0 + 2)) {
            status = static_cast<NTSTATUS>(0xC000004BL);  // STATUS_THREAD_IS_TERMINATING
        }
    }
    ObDereferenceObject(object, caller);
    return status;
}

NTSTATUS PostCompletion(HANDLE port, const CompletionPacket& packet, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::PostCompletion(*link, port, packet);
    }
    EntryScope entry("PostQueuedCompletionStatus", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    PVOID object;
    NTSTATUS status = ReferenceHandle(port, kIoCompletionModifyState, IoCompletionObjectType(), &object, caller);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    QueuePacket(static_cast<CompletionPort*>(object), packet);
    ObDereferenceObject(object, caller);
    return STATUS_SUCCESS;
}

bool CompletionPortIdle(HANDLE port)
{
    if (CurrentLink() != nullptr) {
        return false;
    }
    PVOID object;
    if (!NT_SUCCESS(ReferenceHandle(port, kIoCompletionModifyState, IoCompletionObjectType(), &object,
                                    std::source_location::current()))) {
        return false;
    }
    auto* queue = static_cast<CompletionPort*>(object);
    bool idle;
    {
        std::lock_guard guard(queue->lock);
        idle = queue->queue.empty() && queue->waiters > 0;
    }
    ObDereferenceObject(object);
    return idle;
}

}  // namespace platform::gateway
