#include "virtual_time_pump.h"

#include "gateway.h"
#include "kernel.h"
#include "object_type.h"

#include <cstring>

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

void VirtualTimePump::Follow(HANDLE port, bool streaming)
{
    std::lock_guard guard(m_portLock);
    m_port.store(port);
    m_streaming.store(streaming);
    m_awaitingPort.store(false);
    if (port != nullptr) {
        m_lastPort = port;
    }
}

void VirtualTimePump::FollowNextPort()
{
    std::lock_guard guard(m_portLock);
    m_port.store(nullptr);
    m_streaming.store(true);
    m_awaitingPort.store(true);
}

HANDLE VirtualTimePump::AdoptNextPort()
{
    std::lock_guard guard(m_portLock);
    if (!m_awaitingPort.load() || m_lastPort == nullptr) {
        return nullptr;
    }
    const platform::HandleTable& handles = platform::Kernel::Current().Processes().Handles(m_host);
    const auto last = reinterpret_cast<ULONG_PTR>(m_lastPort);
    for (ULONG_PTR value = last + 4; value <= last + 4 * kPortSearchHandles; value += 4) {
        const auto handle = reinterpret_cast<HANDLE>(value);
        const auto entry = handles.Lookup(handle);
        if (entry && entry->type != nullptr && std::strcmp(entry->type->Name, "IoCompletion") == 0) {
            m_port.store(handle);
            m_lastPort = handle;
            m_awaitingPort.store(false);
            m_workerStopped = false;
            m_adoptedPorts.fetch_add(1);
            return handle;
        }
    }
    return nullptr;
}

void VirtualTimePump::WaitForWorker()
{
    HANDLE port = m_port.load();
    if (port == nullptr && m_awaitingPort.load()) {
        port = AdoptNextPort();
    }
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
