// The simulated Lumo i2's firmware in the machine host, on the machine's
// clock: the control side a panel links to, and the update side (the MCU's
// boot loader) and the flash side (the wave module's programmer) the
// firmware updater writes through. The device leaves the factory with valid
// parts of version 01.05 at the full sizes of the updater's image, so that an
// update changes every byte it writes.
//
// Every millisecond the firmware's time moves on (its meter reports and its
// erase and program times fall due) and, while the application runs, its
// meters swing as with a signal on the inputs.
#pragma once

#include "clock.h"

#include <cstddef>
#include <memory>
#include <string>

namespace sim {
class LumoDevice;
}

namespace machinehost {

class DeviceFirmwareOnClock {
public:
    DeviceFirmwareOnClock(platform::Clock& clock, sim::LumoDevice& device);
    ~DeviceFirmwareOnClock();
    DeviceFirmwareOnClock(const DeviceFirmwareOnClock&) = delete;
    DeviceFirmwareOnClock& operator=(const DeviceFirmwareOnClock&) = delete;

    // The device's power switch: off drops whatever the firmware was doing,
    // on boots it again (the application when the STC part is valid, else
    // the boot loader).
    void PowerOff();
    void PowerOn();

    // A CRC-32 of the first stcBytes of the program flash's application area
    // and of the first rwaBytes of the wave module's flash, the versions the
    // running application reports, and the protocol violations counted.
    std::string Memory(size_t stcBytes, size_t rwaBytes);

    // The mixer's column for a destination 0..5 as the running application
    // holds it: each source "DAW 1", "DAW 2", "In 1", "In 2", "VC out 1".."4"
    // with its raw 16-bit gain in hex, in dB, and "muted" when it is, then
    // "output" the same for the destination's own level. Empty when no
    // application runs or the destination is out of range.
    std::string Mixer(int destination);

    // Before the device goes: the hook is off and the ticks stop.
    void Stop();

    struct State;

private:
    sim::LumoDevice& m_device;
    std::shared_ptr<State> m_state;
};

}  // namespace machinehost
