// Dispatcher objects, waits and the DPC queue behind the Ke* routines.
// Kernel code uses the Windows routines; this interface is for the platform
// (other modules signal objects and wake waiters through it) and for tests.
#pragma once

#include "kernel.h"

#include <chrono>
#include <memory>

namespace platform {

class DispatcherCore;

class Dispatcher {
public:
    explicit Dispatcher(Clock& clock);
    ~Dispatcher();

    // Runs queued DPCs on the calling thread at DISPATCH_LEVEL until the queue is empty.
    void DrainDpcs();
    size_t QueuedDpcCount() const;

    // Wakes every waiter to re-check its objects (after a platform object changed state).
    void WakeWaiters();

    // Sets a platform-owned dispatcher object (a process object, say) to signalled.
    void SignalObject(DISPATCHER_HEADER* header);

    // Counts the KeSetEvent calls on `event` from now on, for tests of drivers
    // that must signal an event a given number of times.
    void CountSignals(const KEVENT* event);
    ULONG SignalCount(const KEVENT* event) const;

    // How long (wall time) a wait on the clock thread may block with nothing
    // scheduled and no deadline before it is reported as never satisfiable.
    void SetClockThreadWaitLimit(std::chrono::milliseconds limit);

    // The engine behind the Ke* routines (dispatcher_core.h), for the platform's own code.
    DispatcherCore& Core() noexcept { return *m_core; }

private:
    std::unique_ptr<DispatcherCore> m_core;
};

}  // namespace platform
