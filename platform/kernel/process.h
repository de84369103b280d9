// Simulated user processes: ids, bitness, handle tables, user address ranges
// and mappings of kernel memory, and the calling thread's current process.
#pragma once

#include "kernel.h"

#include <memory>

namespace platform {

class ProcessManager {
public:
    ProcessManager();
    // Ends the processes still running, as at shutdown.
    ~ProcessManager();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace platform
