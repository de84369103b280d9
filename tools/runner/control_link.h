// The runner's control-link section: the device's control firmware behind
// the control cable, and a panel process whose MIDI link connects to it.
#pragma once

#include "lumo_device.h"
#include "machine.h"

// Opens the link, prints the device's identity and then one line of meters a
// second for `seconds` seconds. True when the link connected, the identity
// came back whole and meters arrived every second.
bool RunControlLink(platform::Machine& machine, sim::LumoDevice& device, bool virtualTime, unsigned seconds);
