#include "registry.h"

namespace platform {

class RegistryHive {};

struct Registry::State {
    std::shared_ptr<RegistryHive> hive;
};

Registry::Registry(std::shared_ptr<RegistryHive> hive) : m_state(std::make_unique<State>())
{
    m_state->hive = hive ? std::move(hive) : std::make_shared<RegistryHive>();
}

Registry::~Registry() = default;

}  // namespace platform
