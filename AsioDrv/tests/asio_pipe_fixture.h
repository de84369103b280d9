// The pipe server's tests: a host process running the driver, and the panel
// (or a stranger) in processes of their own.
#pragma once

#include "asio_stream_fixture.h"

#include "asio_pipe_server.h"
#include "device_access.h"
#include "gateway_pipes.h"
#include "pipe_client.h"

#include <winreg.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace asiotest {

constexpr char16_t kInstallFolder[] = u"C:\\Program Files\\ZOV\\Lumo i2";
constexpr char16_t kPanelPath[] = u"C:\\Program Files\\ZOV\\Lumo i2\\Lumo_i2_Control.exe";
// ASIO's start restarts the streams; the first capture URB ends this much later.
constexpr int kStreamStartMs = 60;

inline size_t EnvironmentCount(const char* name, size_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// 20 bytes: the text and zeros after it, as the panel writes a message.
inline std::string Message(std::string_view text)
{
    std::string message(text);
    message.resize(kAsioPipeMessageSize, '\0');
    return message;
}

class AsioPipeServerTest : public AsioStreamTest {
protected:
    void TearDown() override
    {
        AsioStreamTest::TearDown();
        platform::gateway::WaitForPrograms();
        platform::gateway::UnregisterProgram(kPanelPath);
    }

    // `body` in a process of its own, which then ends.
    template <typename Body>
    void InProcess(const char* name, Body body)
    {
        platform::ProcessReference process(Processes().Create(name));
        inHost.reset();
        {
            platform::ProcessScope scope(process.Get());
            body();
        }
        Processes().End(process.Get(), STATUS_SUCCESS);
        inHost.emplace(host.Get());
    }

    // One connection carrying `bytes` (none: connect and close). Waits for
    // the server's next instance, moving time now and then so that a
    // server waiting on the device gets on.
    void Send(std::string_view bytes)
    {
        HANDLE pipe = OpenWhenListening();
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << "the pipe server never listened again";
        if (!bytes.empty()) {
            DWORD written = 0;
            EXPECT_TRUE(WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        }
        CloseHandle(pipe);
    }

    HANDLE OpenWhenListening()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int tries = 1; std::chrono::steady_clock::now() < deadline; ++tries) {
            HANDLE pipe = CreateFileW(kAsioPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                      nullptr);
            if (pipe != INVALID_HANDLE_VALUE) {
                return pipe;
            }
            if (tries % 256 == 0) {
                Clock().AdvanceMs(1);
            }
            std::this_thread::yield();
        }
        return INVALID_HANDLE_VALUE;
    }

    // Moves time a millisecond at a time until `done` holds (at most `ms`).
    template <typename Condition>
    bool PumpUntil(Condition done, int ms = 2000)
    {
        for (int i = 0; i < ms && !done(); ++i) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            while (!done() && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            Pump(1);
        }
        return done();
    }

    bool ServerStops()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (AsioPipeServerRunning()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            Clock().AdvanceMs(1);
        }
        return true;
    }

    // The host's answer to a reset request: close, ask again, open again.
    void Reopen()
    {
        ASSERT_EQ(Stop(), ASE_OK);
        ASSERT_EQ(session->Close(), ASE_OK);
        long minimum = 0, maximum = 0, preferred = 0, granularity = 0;
        ASSERT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
        ASSERT_EQ(session->Open(preferred, 6, 6), ASE_OK);
        ASSERT_EQ(Start(), ASE_OK);
    }

    void SetInstallationPath(const char16_t* folder)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\ZOV\\LUMOi2_USB", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::u16string text(folder);
        ASSERT_EQ(RegSetValueExW(key, u"InstallationPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

}  // namespace asiotest
