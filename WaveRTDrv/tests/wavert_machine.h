// A machine for the WaveRT driver's reliability runs: a simulated Lumo i2
// plugged in, Lumoi2DRV on its audio function, PeltoDuoWdmRt on the child,
// and the audio-engine stand-in, which opens filters and pins through the
// gateway. The engine's streams are driven request by request, as the WaveRT
// tests drive them.
#pragma once

#include "peltoduo.h"
#include "peltoduo_driver.h"

#include "audio_engine.h"
#include "cntrldrv.h"
#include "driver_test_support.h"
#include "test_client_driver.h"

#include "clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <vector>

namespace wavertrel {

inline constexpr ULONG kPeltoTags[] = {PELTO_TAG_ADAPTER,       PELTO_TAG_FILTER_CACHE,  PELTO_TAG_REGISTRY_PATH,
                                       PELTO_TAG_NODE_TABLE,    PELTO_TAG_WAVE_MINIPORT, PELTO_TAG_MIC_TOPOLOGY,
                                       PELTO_TAG_STREAM,        PELTO_TAG_TONE,          PELTO_TAG_FRAMEWORK};

inline constexpr GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

inline platform::MachineOptions WaveRtMachineOptions()
{
    platform::MachineOptions options;
    options.drivers = {
        {cntrltest::kAudioHardwareId, u"Lumoi2DRV", CntrlDriverEntry, kMediaClass},
        {CNTRL_CHILD_HARDWARE_ID, u"PeltoDuoWdmRt", PeltoDuoDriverEntry},
        {cntrltest::kMidiHardwareId, u"TestMidi", cntrltest::TestClientDriverEntry},
    };
    return options;
}

// One stream pin of an endpoint, opened by the engine with the format it agreed.
struct EnginePin {
    HANDLE filter = nullptr;
    HANDLE pin = nullptr;
    bool capture = false;
    UCHAR* buffer = nullptr;
    ULONG size = 0;
    HANDLE event = nullptr;
};

// The audio engine's stream pins, driven request by request as the WaveRT
// tests drive them (the engine has no streaming loop of its own yet).
class EnginePins {
public:
    EnginePins(platform::audio::AudioEngine& audioEngine, platform::Clock& machineClock)
        : engine(audioEngine), clock(machineClock)
    {
    }

    // The engine's pin on each endpoint (render pin 0, capture pin 1).
    // `running`: with its buffer (event mode when `eventMode`) and in RUN.
    std::vector<EnginePin> Open(bool running, bool eventMode = false)
    {
        std::vector<EnginePin> pins;
        for (const platform::audio::Endpoint& endpoint : engine.FindEndpoints()) {
            EnginePin p;
            p.capture = endpoint.kind == platform::audio::EndpointKind::Capture;
            EXPECT_EQ(engine.OpenFilter(endpoint.wave.link, &p.filter), STATUS_SUCCESS);
            EXPECT_EQ(engine.CreatePin(p.filter, endpoint.streamingPin, endpoint.format, &p.pin), STATUS_SUCCESS);
            if (running && p.pin != nullptr) {
                EXPECT_EQ(AllocateBuffer(p, eventMode), STATUS_SUCCESS);
                if (eventMode) {
                    EXPECT_EQ(engine.RegisterNotification(p.pin, &p.event), STATUS_SUCCESS);
                }
                EXPECT_EQ(Run(p), STATUS_SUCCESS);
            }
            pins.push_back(p);
        }
        return pins;
    }
    // 100 ms in position mode; in event mode four packets of 10 ms, as the engine asks.
    NTSTATUS AllocateBuffer(EnginePin& p, bool eventMode)
    {
        return eventMode ? engine.AllocateBuffer(p.pin, 4 * 480 * 8, 4, &p.buffer, &p.size)
                         : engine.AllocateBuffer(p.pin, 4800 * 8, 0, &p.buffer, &p.size);
    }
    // STOP to RUN; a render pin in event mode has its first packet written
    // before RUN and the next after, as the engine does.
    NTSTATUS Run(const EnginePin& p)
    {
        NTSTATUS status = STATUS_SUCCESS;
        for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
            const bool writes = p.event != nullptr && !p.capture;
            if (NT_SUCCESS(status) && writes && state == KSSTATE_RUN) {
                status = engine.SetWritePacket(p.pin, 0);
            }
            if (NT_SUCCESS(status)) {
                status = engine.SetPinState(p.pin, state);
            }
            if (NT_SUCCESS(status) && writes && state == KSSTATE_RUN) {
                status = engine.SetWritePacket(p.pin, 1);
            }
        }
        return status;
    }
    // Runs the clock a millisecond at a time; render pins in event mode get
    // their next packet on each event.
    void Serve(const std::vector<EnginePin>& pins, int ms)
    {
        for (int i = 0; i < ms; ++i) {
            clock.AdvanceMs(1);
            for (const EnginePin& p : pins) {
                if (p.event != nullptr && !p.capture && engine.TakeHandle(p.event)) {
                    ULONG count = 0;
                    if (NT_SUCCESS(engine.PacketCount(p.pin, &count))) {
                        engine.SetWritePacket(p.pin, count + 1);
                    }
                }
            }
        }
    }
    // Every pin has moved: its position, or in event mode its packets.
    void ExpectMoved(const std::vector<EnginePin>& pins)
    {
        for (const EnginePin& p : pins) {
            if (p.event != nullptr && !p.capture) {
                ULONG count = 0;
                ASSERT_EQ(engine.PacketCount(p.pin, &count), STATUS_SUCCESS);
                EXPECT_GT(count, 0u);
                continue;
            }
            if (p.event != nullptr) {
                KSRTAUDIO_GETREADPACKET_INFO info{};
                EXPECT_EQ(engine.GetReadPacket(p.pin, &info), STATUS_SUCCESS);
                continue;
            }
            KSAUDIO_POSITION position{};
            ASSERT_EQ(engine.Position(p.pin, &position), STATUS_SUCCESS);
            EXPECT_GT(p.capture ? position.WriteOffset : position.PlayOffset, 0u);
        }
    }
    void Close(std::vector<EnginePin>& pins)
    {
        for (EnginePin& p : pins) {
            if (p.pin != nullptr) {
                engine.Close(p.pin);
            }
            if (p.event != nullptr) {
                engine.Close(p.event);
            }
            if (p.filter != nullptr) {
                engine.Close(p.filter);
            }
        }
        pins.clear();
    }

private:
    platform::audio::AudioEngine& engine;
    platform::Clock& clock;
};

class WaveRtMachineTest : public ::testing::Test {
protected:
    WaveRtMachineTest() : machine(WaveRtMachineOptions())
    {
        port = machine.Usb().Plug(device);
    }

    platform::Clock& Clock() { return machine.GetKernel().GetClock(); }
    platform::Pool& Pool() { return machine.GetKernel().GetPool(); }
    platform::ProcessManager& Processes() { return machine.GetKernel().Processes(); }

    platform::DeviceNode* AudioNode()
    {
        std::vector<PDEVICE_OBJECT> pdos = machine.Usb().FunctionPdos(port);
        return pdos.empty() ? nullptr : machine.Pnp().NodeOf(pdos[0]);
    }
    platform::DeviceNode* ChildNode()
    {
        platform::DeviceNode* audio = AudioNode();
        return audio == nullptr || audio->Children().empty() ? nullptr : audio->Children()[0];
    }
    size_t Count(std::span<const ULONG> tags) { return cntrltest::OutstandingCount(Pool(), tags); }
    size_t PeltoAllocations() { return Count(kPeltoTags); }

    std::vector<EnginePin> OpenPins(bool running, bool eventMode = false) { return pinSet.Open(running, eventMode); }
    void ClosePins(std::vector<EnginePin>& pins) { pinSet.Close(pins); }
    NTSTATUS AllocateBuffer(EnginePin& p, bool eventMode) { return pinSet.AllocateBuffer(p, eventMode); }
    NTSTATUS Run(const EnginePin& p) { return pinSet.Run(p); }
    void Serve(const std::vector<EnginePin>& pins, int ms) { pinSet.Serve(pins, ms); }
    void ExpectPositionsMoved(const std::vector<EnginePin>& pins) { pinSet.ExpectMoved(pins); }

    // The simulated devices outlive the machine, which unplugs them at its end.
    sim::LumoDevice device;
    platform::Machine machine;
    unsigned port = 0;
    std::unique_ptr<platform::audio::AudioEngine> engine{std::make_unique<platform::audio::AudioEngine>()};
    EnginePins pinSet{*engine, machine.GetKernel().GetClock()};
};

}  // namespace wavertrel
