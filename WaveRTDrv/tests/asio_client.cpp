#include "asio_client.h"

#include "asio_direct_sound.h"
#include "asio_host.h"
#include "asio_session.h"
#include "gateway.h"
#include "module_definition.h"
#include "module_image.h"
#include "process.h"

#include <libloaderapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace wavertest {

namespace {
constexpr char16_t kInstallPath[] = u"C:\\Program Files\\ZOV\\Lumo i2\\Lumoi2Asio.dll";
}

struct AsioClient::Impl {
    Impl() : installation(kInstallPath, Lumoi2AsioImage()) {}
    platform::com::ModuleInstallation installation;
    std::unique_ptr<asiohost::AsioHost> host;
    std::unique_ptr<asiohost::Session> session;
    bool running = false;
};

AsioClient::AsioClient() : m_impl(std::make_unique<Impl>()) {}

AsioClient::~AsioClient()
{
    Stop();
    if (m_impl->session) {
        m_impl->session->Close();
        m_impl->session.reset();
    }
    if (m_impl->host) {
        m_impl->host->Unload();
    }
}

bool AsioClient::Load()
{
    platform::ProcessManager& processes = platform::Kernel::Current().Processes();
    platform::ProcessReference setup(processes.Create("regsvr32.exe"));
    HRESULT hr = E_FAIL;
    {
        platform::ProcessScope inSetup(setup.Get());
        HMODULE module = LoadLibraryW(kInstallPath);
        if (module != nullptr) {
            auto registerServer = reinterpret_cast<HRESULT (*)()>(
                reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
            hr = registerServer != nullptr ? registerServer() : E_FAIL;
            FreeLibrary(module);
        }
    }
    processes.End(setup.Get(), STATUS_SUCCESS);
    auto entry = asiohost::FindDriver(u"Lumo i2");
    if (hr != S_OK || !entry.has_value()) {
        return false;
    }
    m_impl->host = std::make_unique<asiohost::AsioHost>();
    if (m_impl->host->Load(*entry) != S_OK || m_impl->host->Driver()->init(nullptr) != ASIOTrue) {
        return false;
    }
    m_impl->session = std::make_unique<asiohost::Session>(m_impl->host->Driver());
    return true;
}

bool AsioClient::Start(long bufferSize, Source source)
{
    if (!m_impl->session || m_impl->session->Open(bufferSize, 6, 6, source) != ASE_OK ||
        m_impl->session->Start() != ASE_OK) {
        return false;
    }
    m_impl->running = true;
    Settle();
    return true;
}

void AsioClient::Settle()
{
    AsioDirectSound* object = AsioDirectSound::Current();
    HANDLE port = object != nullptr ? object->WorkerCompletionPort() : nullptr;
    if (port == nullptr || !m_impl->running) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!platform::gateway::CompletionPortIdle(port)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the ASIO worker did not come back to its completion port";
            return;
        }
        std::this_thread::yield();
    }
}

bool AsioClient::Stop()
{
    if (!m_impl->running) {
        return true;
    }
    m_impl->running = false;
    return m_impl->session->Stop() == ASE_OK;
}

void AsioClient::ClearRecordings()
{
    m_impl->session->ClearRecordings();
}

std::vector<int32_t> AsioClient::Recording(int channel) const
{
    return m_impl->session->Recording(channel);
}

int AsioClient::PositionFaults() const
{
    return m_impl->session->PositionFaults();
}

}  // namespace wavertest
