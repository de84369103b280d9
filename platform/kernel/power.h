// The power manager: system power transitions sent as S-IRPs through every
// started stack, and the Po* routines drivers use for D-IRPs.
//
// Power IRPs reach drivers at PASSIVE_LEVEL (every stack is treated as
// DO_POWER_PAGABLE): one requested from a completion routine at
// DISPATCH_LEVEL is delivered by the thread that waits for the system IRP in
// progress, or at the PnP manager's next RunQueuedWork().
#pragma once

#include "kernel.h"
#include "subscription.h"

#include <functional>
#include <memory>

namespace platform {

class PnpManager;

// Keeps a system-power callback registered; unregisters when destroyed.
using PowerSubscription = Subscription;

class PowerManager {
public:
    explicit PowerManager(PnpManager& pnp);
    ~PowerManager();

    PowerManager(const PowerManager&) = delete;
    PowerManager& operator=(const PowerManager&) = delete;

    // Sleep in `state` (S1 to S4): QUERY_POWER goes to every started stack,
    // children first; a failure vetoes the sleep, and the stacks already
    // queried get SET_POWER for S0. Otherwise SET_POWER for `state` follows,
    // children first. Returns STATUS_SUCCESS or the veto.
    NTSTATUS Sleep(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
    // SET_POWER for S0 to every started stack, parents first.
    NTSTATUS Resume();
    SYSTEM_POWER_STATE SystemState() const;

    // What PoSetPowerState last recorded for the device (D0 until then).
    DEVICE_POWER_STATE DeviceState(PDEVICE_OBJECT device) const;
    // IRPs requested with PoRequestPowerIrp that have not completed yet.
    size_t PendingRequests() const;

    // The system entered `state` (a sleep state, or PowerSystemWorking on
    // resume): the callback runs on the thread that made the transition, after
    // every stack has its IRPs, with no lock held. For user-mode power broadcasts.
    PowerSubscription SubscribeSystemPower(std::function<void(SYSTEM_POWER_STATE)> callback);

    // Forgets what it recorded for the device (the device is gone).
    void ForgetDevice(PDEVICE_OBJECT device);

    struct State;
    State& Internal() noexcept { return *m_state; }

private:
    std::unique_ptr<State> m_state;
};

}  // namespace platform
