#include "asio_loop.h"

#include "asio_direct_sound.h"
#include "asio_host.h"
#include "asio_latency.h"
#include "gateway.h"
#include "module_definition.h"

#include "clock.h"
#include "lumo_device.h"
#include "machine.h"
#include "process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

bool AsioHostLoop(platform::Machine& machine, sim::LumoDevice& device, bool virtualTime)
{
    constexpr char16_t kInstallPath[] = u"C:\\Program Files\\ZOV\\Lumo i2\\" LUMOI2ASIO_FILE_NAME;
    constexpr long kBufferSize = 64;
    constexpr uint32_t kLoopbackDelay = 64;
    constexpr int kStreamStartMs = 60;

    platform::com::ModuleInstallation installation(kInstallPath, Lumoi2AsioImage());
    platform::ProcessManager& processes = machine.GetKernel().Processes();
    {
        platform::ProcessReference setup(processes.Create("regsvr32.exe"));
        platform::ProcessScope inSetup(setup.Get());
        if (!asiohost::RegisterServer(kInstallPath)) {
            std::printf("ASIO host: Lumoi2Asio did not register\n");
            return false;
        }
    }
    device.SetCaptureSource(sim::CaptureSource::Loopback);
    device.SetLoopbackDelay(kLoopbackDelay);
    std::optional<asiohost::LoopFigures> figures;
    double rate = 0;
    platform::ProcessReference hostProcess(processes.Create("asiohost.exe"));
    {
        platform::ProcessScope inHost(hostProcess.Get());
        asiohost::AsioHost host;
        auto entry = asiohost::FindDriver(u"Lumo i2");
        if (entry && SUCCEEDED(host.Load(*entry)) && host.Driver()->init(nullptr) == ASIOTrue &&
            host.Driver()->getSampleRate(&rate) == ASE_OK) {
            platform::Clock& clock = machine.GetKernel().GetClock();
            figures = asiohost::MeasureLoop(
                host.Driver(), static_cast<uint32_t>(rate), kBufferSize, kLoopbackDelay, kStreamStartMs,
                [&](int ms) {
                    if (!virtualTime) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                        return;
                    }
                    // A millisecond at a time, letting the worker take what the USB driver completed.
                    for (int i = 0; i < ms; ++i) {
                        clock.AdvanceMs(1);
                        AsioDirectSound* object = AsioDirectSound::Current();
                        HANDLE port = object != nullptr ? object->WorkerCompletionPort() : nullptr;
                        while (port != nullptr && !platform::gateway::CompletionPortIdle(port)) {
                            std::this_thread::yield();
                        }
                    }
                });
        }
        host.Unload();
    }
    processes.End(hostProcess.Get(), STATUS_SUCCESS);
    device.SetCaptureSource(sim::CaptureSource::Counting);
    if (!figures) {
        std::printf("ASIO host: Lumoi2Asio did not run at %ld frames\n", kBufferSize);
        return false;
    }
    const bool agree = figures->measured >= 0 &&
                       std::labs(figures->measured - (figures->input + figures->output)) <=
                           asiohost::RoundTripTolerance(static_cast<uint32_t>(rate));
    std::printf("ASIO host at %ld frames, %.0f Hz: reported latency %ld in + %ld out = %ld frames, measured round "
                "trip %ld frames (less the device's %u-frame loop): %s\n",
                kBufferSize, rate, figures->input, figures->output, figures->input + figures->output,
                figures->measured, kLoopbackDelay, agree ? "agree" : "DIFFER");
    return agree;
}

