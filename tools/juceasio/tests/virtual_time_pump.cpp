#include "virtual_time_pump.h"

#include "gateway.h"

namespace juceasiotest {

VirtualTimePump::VirtualTimePump(platform::Clock& clock, PEPROCESS hostProcess)
    : m_clock(clock), m_host(hostProcess), m_previousClockThread(std::this_thread::get_id())
{
    m_thread = std::thread([this] { Run(); });
    // The clock is the pump's from its first step on.
    while (!m_running.load()) {
        std::this_thread::yield();
    }
}

VirtualTimePump::~VirtualTimePump()
{
    m_stop.store(true);
    m_thread.join();
    m_clock.SetClockThread(m_previousClockThread);
}

void VirtualTimePump::Run()
{
    platform::ProcessScope inHost(m_host);
    m_clock.SetClockThread(std::this_thread::get_id());
    m_running.store(true);
    while (!m_stop.load()) {
        m_clock.AdvanceMs(1);
        m_ms.fetch_add(1);
        WaitForWorker();
    }
}

void VirtualTimePump::WaitForWorker()
{
    const HANDLE port = m_port.load();
    const bool streaming = m_streaming.load();
    if (port == nullptr) {
        std::this_thread::sleep_for(kWallPacedStep);
        return;
    }
    if (m_workerStopped && !streaming) {
        if (!PortIdle(port)) {
            std::this_thread::sleep_for(kWallPacedStep);
            return;
        }
        m_workerStopped = false;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto limit = streaming ? kStreamingWait : kWorkerWait;
    while (!PortIdle(port)) {
        if (std::chrono::steady_clock::now() - start > limit) {
            if (streaming && m_streaming.load()) {
                m_lateSteps.fetch_add(1);
            } else {
                m_workerStopped = true;
            }
            return;
        }
        std::this_thread::yield();
    }
}

bool VirtualTimePump::PortIdle(HANDLE port)
{
    std::lock_guard guard(m_portLock);
    return m_port.load() != port || platform::gateway::CompletionPortIdle(port);
}

}  // namespace juceasiotest
