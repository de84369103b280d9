// The Plug and Play and power managers: device nodes and their stacks, the
// Windows sequences of PnP and power IRPs, device interfaces.
#pragma once

#include "kernel.h"

#include <memory>

namespace platform {

class PnpManager {
public:
    PnpManager();
    // Removes the device tree still present, children first.
    ~PnpManager();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace platform
