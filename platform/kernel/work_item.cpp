// IoAllocateWorkItem, IoQueueWorkItem, IoFreeWorkItem and the queue behind them.
#include "work_item.h"

#include "clock.h"
#include "kernel.h"
#include "verifier.h"

#include <condition_variable>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

struct _IO_WORKITEM {
    PDEVICE_OBJECT Device;
    PDRIVER_OBJECT Driver;  // whose behalf the routine runs on
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
    bool Queued;
};

namespace platform {
namespace {

struct WorkQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<PIO_WORKITEM> items;
    std::thread worker;  // real time only
    bool stopping = false;
};

WorkQueue* g_queue = nullptr;

// A system thread: PASSIVE_LEVEL, the system process, the item's driver.
void RunItem(PIO_WORKITEM item)
{
    _KTHREAD& thread = CurrentThread();
    struct _KPROCESS* savedProcess = thread.Process;
    PDEVICE_OBJECT device = item->Device;
    thread.Process = nullptr;
    {
        DriverScope scope(item->Driver);
        item->Routine(device, item->Context);
    }
    thread.Process = savedProcess;
    ObDereferenceObject(device);
}

PIO_WORKITEM TakeNext(WorkQueue& queue)
{
    std::lock_guard guard(queue.mutex);
    if (queue.items.empty()) {
        return nullptr;
    }
    PIO_WORKITEM item = queue.items.front();
    queue.items.pop_front();
    // Once taken, the routine may queue the item again.
    item->Queued = false;
    return item;
}

void WorkerThread(WorkQueue& queue)
{
    for (;;) {
        {
            std::unique_lock guard(queue.mutex);
            queue.wake.wait(guard, [&] { return queue.stopping || !queue.items.empty(); });
            if (queue.items.empty()) {
                return;
            }
        }
        RunQueuedWorkItems();
    }
}

}  // namespace

void StartWorkItems(Clock& clock)
{
    g_queue = new WorkQueue;
    if (clock.Mode() == TimeMode::Real) {
        g_queue->worker = std::thread([queue = g_queue] { WorkerThread(*queue); });
    } else {
        clock.SetPassiveHook([] { RunQueuedWorkItems(); });
    }
}

void StopWorkItems()
{
    if (g_queue == nullptr) {
        return;
    }
    if (g_queue->worker.joinable()) {
        {
            std::lock_guard guard(g_queue->mutex);
            g_queue->stopping = true;
        }
        g_queue->wake.notify_all();
        g_queue->worker.join();
    }
    RunQueuedWorkItems();
    delete g_queue;
    g_queue = nullptr;
}

// A thread that owns a kernel mutex (a driver waiting inside its own
// serialised section) leaves the items for later: a worker thread would block
// on that mutex until it is released, and the mutex is recursive here.
void RunQueuedWorkItems()
{
    if (g_queue == nullptr || CurrentThread().Irql != PASSIVE_LEVEL || std::atomic_ref(CurrentThread().MutexesHeld).load(std::memory_order_relaxed) != 0) {
        return;
    }
    while (PIO_WORKITEM item = TakeNext(*g_queue)) {
        RunItem(item);
    }
}

}  // namespace platform

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject, const std::source_location& Caller)
{
    if (DeviceObject == nullptr) {
        platform::ReportViolation("IO_WORKITEM_WITHOUT_DEVICE", "IoAllocateWorkItem needs a device object", Caller);
        return nullptr;
    }
    return new _IO_WORKITEM{DeviceObject, DeviceObject->DriverObject, nullptr, nullptr, false};
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem, const std::source_location& Caller)
{
    if (IoWorkItem == nullptr) {
        return;
    }
    if (platform::g_queue != nullptr) {
        std::lock_guard guard(platform::g_queue->mutex);
        if (IoWorkItem->Queued) {
            platform::ReportViolation("IO_WORKITEM_FREED_WHILE_QUEUED",
                                      "IoFreeWorkItem of an item that is still queued", Caller);
            return;
        }
    }
    delete IoWorkItem;
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context, const std::source_location& Caller)
{
    (void)QueueType;
    if (IoWorkItem == nullptr || WorkerRoutine == nullptr || platform::g_queue == nullptr) {
        platform::ReportViolation("IO_WORKITEM_INVALID", "IoQueueWorkItem without an item or a routine", Caller);
        return;
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        platform::ReportViolation("IRQL_NOT_LESS_OR_EQUAL", "IoQueueWorkItem above DISPATCH_LEVEL", Caller);
        return;
    }
    {
        std::lock_guard guard(platform::g_queue->mutex);
        if (IoWorkItem->Queued) {
            platform::ReportViolation("IO_WORKITEM_ALREADY_QUEUED", "IoQueueWorkItem of an item already queued",
                                      Caller);
            return;
        }
        ObReferenceObject(IoWorkItem->Device);
        IoWorkItem->Routine = WorkerRoutine;
        IoWorkItem->Context = Context;
        IoWorkItem->Queued = true;
        platform::g_queue->items.push_back(IoWorkItem);
    }
    platform::g_queue->wake.notify_one();
}
