#include "whole_stack_asio_load.h"

#include "asio_direct_sound.h"
#include "asio_host.h"
#include "asio_session.h"
#include "com_server.h"
#include "gateway.h"
#include "module_definition.h"
#include "process.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace stacktest {

namespace {
constexpr char16_t kInstallPath[] = u"C:\\Program Files\\ZOV\\Lumo i2\\Lumoi2Asio.dll";
}

struct AsioInstallation::State {
    platform::com::ModuleInstallation installation{kInstallPath, Lumoi2AsioImage()};
};

AsioInstallation::AsioInstallation() : m_state(std::make_unique<State>()) {}

AsioInstallation::~AsioInstallation() = default;

struct AsioLoad::State {
    PEPROCESS process = nullptr;
    std::unique_ptr<asiohost::AsioHost> host;
    IASIO* driver = nullptr;
    std::unique_ptr<asiohost::Session> session;
    std::atomic<bool> runs{false};
};

AsioLoad::AsioLoad(_KPROCESS* process) : m_state(std::make_unique<State>())
{
    m_state->process = process;
}

AsioLoad::~AsioLoad()
{
    Stop();
}

bool AsioLoad::Register(_KPROCESS* process)
{
    platform::ProcessScope inHost(process);
    HMODULE module = LoadLibraryW(kInstallPath);
    if (module == nullptr) {
        return false;
    }
    auto entry = reinterpret_cast<LPFNCANUNLOADNOW>(reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
    const bool registered = entry != nullptr && entry() == S_OK;
    FreeLibrary(module);
    return registered;
}

const char* AsioLoad::Start(long bufferSize)
{
    platform::ProcessScope inHost(m_state->process);
    auto entry = asiohost::FindDriver(u"Lumo i2");
    if (!entry) {
        return "find the driver";
    }
    m_state->host = std::make_unique<asiohost::AsioHost>();
    if (m_state->host->Load(*entry) != S_OK) {
        return "load";
    }
    m_state->driver = m_state->host->Driver();
    m_state->session = std::make_unique<asiohost::Session>(m_state->driver);
    if (m_state->driver->init(nullptr) != ASIOTrue) {
        return "init";
    }
    if (m_state->session->Open(bufferSize, 6, 6) != ASE_OK) {
        return "createBuffers";
    }
    if (m_state->session->Start() != ASE_OK) {
        return "start";
    }
    m_state->runs = true;
    return "";
}

void AsioLoad::Stop()
{
    if (!m_state->host) {
        return;
    }
    platform::ProcessScope inHost(m_state->process);
    m_state->runs = false;
    if (m_state->session) {
        m_state->session->Stop();
        m_state->session->Close();
        m_state->session.reset();
    }
    m_state->host->Unload();
    m_state->host.reset();
    m_state->driver = nullptr;
}

bool AsioLoad::Running() const
{
    return m_state->runs;
}

uint64_t AsioLoad::Switches() const
{
    return m_state->session ? m_state->session->Switches() : 0;
}

void AsioLoad::Settle()
{
    // The port's handle is the host process's.
    platform::ProcessScope inHost(m_state->process);
    AsioDirectSound* object = AsioDirectSound::Current();
    HANDLE completion = object != nullptr ? object->WorkerCompletionPort() : nullptr;
    if (completion == nullptr || !m_state->runs) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (m_state->runs && !platform::gateway::CompletionPortIdle(completion) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
}

long AsioLoad::SetSampleRate(double rate)
{
    platform::ProcessScope inHost(m_state->process);
    return m_state->driver != nullptr ? m_state->driver->setSampleRate(rate) : ASE_NotPresent;
}

long AsioLoad::RecreateBuffers(long bufferSize)
{
    platform::ProcessScope inHost(m_state->process);
    if (!m_state->session) {
        return ASE_NotPresent;
    }
    m_state->runs = false;
    m_state->session->Stop();
    m_state->session->Close();
    ASIOError result = m_state->session->Open(bufferSize, 6, 6);
    if (result == ASE_OK) {
        result = m_state->session->Start();
        m_state->runs = result == ASE_OK;
    }
    return result;
}

long AsioLoad::StopOnly()
{
    platform::ProcessScope inHost(m_state->process);
    m_state->runs = false;
    return m_state->session ? m_state->session->Stop() : ASE_NotPresent;
}

long AsioLoad::StartOnly()
{
    platform::ProcessScope inHost(m_state->process);
    const ASIOError result = m_state->session ? m_state->session->Start() : ASE_NotPresent;
    m_state->runs = result == ASE_OK;
    return result;
}

}  // namespace stacktest
