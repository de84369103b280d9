// The host's soak: a session on the wall clock for a given time, with the
// device's outputs looped back to its inputs and, unless told otherwise, a
// CPU hog on every core. It counts what a user would hear or a host would
// see go wrong:
//
// - late buffer switches: a switch that comes more than one buffer after its
//   due time, counted on the device's clock: a switch is due once the capture
//   URB that completes its input buffer is in (the device has collected at
//   most one URB of frames, rate / 1000 rounded up, beyond the buffer's end),
//   and late when the device has collected more than a buffer beyond that.
//   Measured so, a machine too slow to keep the simulation on the wall clock
//   slows the device too, and only what delays the switches against the
//   device counts;
// - notifications the USB driver had no request for (its miss count);
// - underruns of the device's playback FIFO;
// - moves of the loop: an impulse train on the first output, found on the
//   first input, must come back at the same distance every time, and that
//   distance must be the reported input + output latency.
//
// Beside the late switches it prints the machine's own floor over the same
// time: how late a bare thread at the bus thread's priority woke up to
// deadlines a microframe apart, and how many wakes came more than a buffer
// late (platform::realtime::WakeProbe). It does not enter the verdict.
#pragma once

#include <iasiodrv.h>

#include <cstdint>
#include <functional>
#include <string>

namespace asiohost {

struct SoakOptions {
    int seconds = 60;
    uint32_t rate = 192000;
    long bufferSize = 32;
    bool hog = true;
    uint32_t loopbackDelay = 64;  // the device's DAC-to-ADC delay
    bool machineRaised = false;   // RaiseMachineThreads succeeded
};

// On Windows the USB completions run in DPCs, above every thread, and the ASIO
// worker in MMCSS's "Pro Audio" task, above every normal thread; the platform
// only records the priorities its callers ask for. Called on the thread that
// then makes the machine, this gives it and every thread it starts (the
// clock's ticker, the worker) the machine's real-time scheduling where the
// machine allows it (Linux SCHED_FIFO, priority 10), and locks the process's
// memory where allowed; the hog's threads put themselves back to normal. False when it was refused: the soak then runs
// without the hog.
bool RaiseMachineThreads();

// What the soak reads from outside the host: the device's playback FIFO
// underruns and the USB driver's missed notifications, each so far.
struct SoakCounters {
    std::function<uint64_t()> captureFramesCollected;  // by the host's IN transfers
    std::function<uint64_t()> deviceUnderruns;
    std::function<uint64_t()> missedNotifications;
};

struct SoakResult {
    uint64_t switches = 0;
    uint64_t lateSwitches = 0;
    long worstLatenessFrames = 0;  // beyond the due time, in device frames
    uint64_t missedNotifications = 0;
    uint64_t deviceUnderruns = 0;
    long reportedLoop = 0;
    long firstLoop = -1;
    uint64_t loopMoves = 0;
    long shortestLoop = -1;
    long longestLoop = -1;
    uint64_t impulsesFound = 0;
    bool loopAsReported = false;  // to the frame, one either way (the device clock is off the bus's)
    unsigned hogThreads = 0;
    bool ran = false;
    std::string platformFloor;  // the probe's line

    bool Clean() const;
};

// Runs on a machine whose clock follows the wall clock, with `driver`
// initialised; the caller's thread sleeps while the worker runs.
SoakResult RunSoak(IASIO* driver, const SoakOptions& options, const SoakCounters& counters);
std::string DescribeSoak(const SoakOptions& options, const SoakResult& result);

}  // namespace asiohost
