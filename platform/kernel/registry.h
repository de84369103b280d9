// The registry: a tree of keys and typed values per machine, behind the Zw*
// registry routines, IoOpenDeviceRegistryKey and (later) Win32's Reg* calls.
#pragma once

#include "kernel.h"

#include <memory>

namespace platform {

// The persistent part: the keys and values, which outlive a kernel so that a
// machine restart finds what the drivers stored.
class RegistryHive;

class Registry {
public:
    explicit Registry(std::shared_ptr<RegistryHive> hive);
    ~Registry();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace platform
