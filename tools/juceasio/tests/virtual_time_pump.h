// Moves a machine's virtual clock on a thread of its own, a millisecond at a
// time, for code that waits on the wall clock in between (JUCE's host sleeps
// and polls while it opens, starts and closes a device, and its timers run on
// the wall clock).
//
// After each millisecond the pump lets the ASIO driver's worker take what
// the USB driver completed before it moves on, as the stepped tests do, so
// that a host that keeps up never misses a buffer. The worker's completion
// port is named by the test thread whenever it knows it (the pump never
// looks into the driver object, which the host may release at any moment).
// A worker that is not waiting on its port may be busy or stopped: while the
// test says it streams, one that has not caught up within kStreamingWait
// counts as a late step. Otherwise the pump goes on after kWorkerWait and
// takes the worker for stopped: until it finds the worker waiting again, and
// while no port is known, time moves at about the wall clock's pace (a
// stopped driver's time still moves, and a worker that was only slow sees
// time as it would on a real machine).
//
// A host that replaces the driver object on its own (JUCE's reset closes,
// releases, creates and starts it again from its timer, on the test's
// thread, which cannot name the new port before the host is done) is
// followed through FollowNextPort: the pump lets go of the old port at once
// and takes, streaming, the first completion port the host process opens
// after it, the new object's worker's, as soon as it is there. Handles of a
// process are numbered upward and never reused, so that port is the
// first one past the last port followed.
#pragma once

#include <windows.h>

#include "clock.h"
#include "process.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace juceasiotest {

class VirtualTimePump {
public:
    static constexpr std::chrono::milliseconds kStreamingWait{2000};
    static constexpr std::chrono::milliseconds kWorkerWait{50};
    static constexpr std::chrono::milliseconds kWallPacedStep{1};
    // Handle values looked at past the last port followed for the next one
    // (a driver object's life and a host's reopen take a few dozen).
    static constexpr ULONG_PTR kPortSearchHandles = 4096;

    VirtualTimePump(platform::Clock& clock, PEPROCESS hostProcess);
    ~VirtualTimePump();
    VirtualTimePump(const VirtualTimePump&) = delete;
    VirtualTimePump& operator=(const VirtualTimePump&) = delete;

    // The worker's port (NULL: none known); streaming: the worker runs and must keep up.
    // Once it returns, the pump neither looks at a port it followed before nor will.
    void Follow(HANDLE port, bool streaming);
    void Unfollow() { Follow(nullptr, false); }
    // The host is about to replace the driver object: see above. Ends with
    // the next Follow.
    void FollowNextPort();

    // Milliseconds of virtual time moved so far.
    uint64_t DeviceMs() const { return m_ms.load(); }
    // Steps after which a streaming worker had not caught up in time.
    uint64_t LateSteps() const { return m_lateSteps.load(); }
    // Ports taken on after FollowNextPort.
    uint64_t AdoptedPorts() const { return m_adoptedPorts.load(); }

private:
    void Run();
    void WaitForWorker();
    // Whether `port` is idle; true once it is no longer the one followed
    // (the driver object that made it may be gone).
    bool PortIdle(HANDLE port);
    // The port the host opened after the last one followed, once there is
    // one, while FollowNextPort waits for it; NULL otherwise.
    HANDLE AdoptNextPort();

    platform::Clock& m_clock;
    PEPROCESS m_host;
    std::thread::id m_previousClockThread;
    std::mutex m_portLock;  // held while the pump looks at the port
    std::atomic<HANDLE> m_port{nullptr};
    std::atomic<bool> m_streaming{false};
    std::atomic<bool> m_awaitingPort{false};
    HANDLE m_lastPort = nullptr;  // under m_portLock
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_ms{0};
    std::atomic<uint64_t> m_lateSteps{0};
    std::atomic<uint64_t> m_adoptedPorts{0};
    std::atomic<bool> m_running{false};
    bool m_workerStopped = false;  // the pump's own
    std::thread m_thread;
};

}  // namespace juceasiotest
