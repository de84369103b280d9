// Dispatcher objects, waits and the DPC queue behind the Ke* routines.
// Kernel code uses the Windows routines; this interface is for the platform
// (other modules signal objects and wake waiters through it) and for tests.
#pragma once

#include "kernel.h"

#include <memory>

namespace platform {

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

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace platform
