// The runner's ASIO host (asio_loop.cpp): in a file of its own, since the
// ASIO driver's user-mode COM headers and the kernel's do not meet in one
// translation unit.
#pragma once

namespace platform {
class Machine;
}
namespace sim {
class LumoDevice;
}

// An ASIO host at 64 frames on the running machine: Lumoi2Asio installed and
// registered as setup would, loaded through COM in a host process, and one
// impulse sent round the device's loopback. Prints the reported and the
// measured latency; true when they agree.
bool AsioHostLoop(platform::Machine& machine, sim::LumoDevice& device, bool virtualTime);
