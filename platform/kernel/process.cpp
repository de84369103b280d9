#include "process.h"

namespace platform {

struct ProcessManager::State {};

ProcessManager::ProcessManager() : m_state(std::make_unique<State>()) {}

ProcessManager::~ProcessManager() = default;

}  // namespace platform
