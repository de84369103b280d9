#include "pnp.h"

namespace platform {

struct PnpManager::State {};

PnpManager::PnpManager() : m_state(std::make_unique<State>()) {}

PnpManager::~PnpManager() = default;

}  // namespace platform
