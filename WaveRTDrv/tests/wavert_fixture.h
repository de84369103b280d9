// The WaveRT driver's tests share: a machine with one or more simulated
// Lumo i2, Lumoi2DRV on each and PeltoDuoWdmRt on each child, the
// audio-engine stand-in, the checks of the device's counting pattern both
// ways, and a client of the engine's loop that plays and records it
// (wavert_fixture.cpp, in lumo_wavert_testsupport).
#pragma once

#include "peltoduo.h"
#include "peltoduo_driver.h"

#include "audio_engine.h"
#include "cntrldrv.h"
#include "driver_test_support.h"
#include "engine_streams.h"
#include "kmdf_record.h"
#include "lumoi2drv.h"
#include "test_client_driver.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wavertest {

using platform::audio::AudioEngine;
using platform::audio::Endpoint;
using platform::audio::EndpointKind;
using platform::audio::GuidText;
using platform::audio::Narrow;

inline constexpr ULONG kDriverTags[] = {PELTO_TAG_ADAPTER, PELTO_TAG_FILTER_CACHE, PELTO_TAG_REGISTRY_PATH, PELTO_TAG_NODE_TABLE,
                                 PELTO_TAG_WAVE_MINIPORT, PELTO_TAG_MIC_TOPOLOGY, PELTO_TAG_STREAM, PELTO_TAG_TONE, PELTO_TAG_FRAMEWORK};

inline platform::MachineOptions WaveRtMachine(platform::TimeMode timeMode = platform::TimeMode::Virtual)
{
    platform::MachineOptions options;
    options.timeMode = timeMode;
    // The real-time tests check a capture without gaps, which the device on
    // the wall clock cannot promise on a loaded machine: the bus waits for the host.
    options.usbDeviceKeepsWallClock = false;
    options.drivers = {
        {CNTRL_CHILD_HARDWARE_ID, u"PeltoDuoWdmRt", PeltoDuoDriverEntry},
        {cntrltest::kMidiHardwareId, u"TestMidi", cntrltest::TestClientDriverEntry},
    };
    return options;
}

// A machine with one or more Lumo i2 plugged in, the USB driver bound to each
// (and so the WaveRT driver on each child), and the audio engine.
class WaveRtDriverTest : public ::testing::Test {
protected:
    explicit WaveRtDriverTest(platform::TimeMode timeMode = platform::TimeMode::Virtual)
        : machine(WaveRtMachine(timeMode))
    {
        platform::kmdf::ClearCalls();
        platform::DriverBinding binding;
        binding.id = cntrltest::kAudioHardwareId;
        binding.service = u"Lumoi2DRV";
        binding.driverEntry = CntrlDriverEntry;
        binding.classGuid = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
        machine.AddDriverBinding(binding);
        ports.push_back(machine.Usb().Plug(firstDevice));
        engine = std::make_unique<AudioEngine>();
    }

    platform::DeviceNode* AudioNode(size_t device = 0)
    {
        std::vector<PDEVICE_OBJECT> pdos = machine.Usb().FunctionPdos(ports.at(device));
        return pdos.empty() ? nullptr : machine.Pnp().NodeOf(pdos[0]);
    }
    platform::DeviceNode* ChildNode(size_t device = 0)
    {
        platform::DeviceNode* audio = AudioNode(device);
        std::vector<platform::DeviceNode*> children = audio != nullptr ? audio->Children() : std::vector<platform::DeviceNode*>{};
        return children.empty() ? nullptr : children[0];
    }
    PFDO_EXTENSION UsbExtension(size_t device = 0)
    {
        std::vector<PDEVICE_OBJECT> stack = AudioNode(device)->Stack();
        return FdoExtension(stack.at(1));
    }
    PDEVICE_CONTEXT WaveRtContext(size_t device = 0)
    {
        std::vector<PDEVICE_OBJECT> stack = ChildNode(device)->Stack();
        return stack.size() > 1 ? DeviceContextOf(stack[1]) : nullptr;
    }
    // The USB driver streaming at another rate, as a rate change leaves it.
    void SetDeviceRate(ULONG rate, size_t device = 0)
    {
        CUsbCommon* usb = UsbExtension(device)->DeviceState->Engine;
        usb->Settings.SampleRate = static_cast<LONG>(rate);
        ASSERT_EQ(usb->SetBufferSize(256), STATUS_SUCCESS);
        ASSERT_EQ(usb->StreamRate, rate);
    }
    std::map<ULONG, size_t> DriverPool()
    {
        std::map<ULONG, size_t> counts;
        for (ULONG tag : kDriverTags) {
            counts[tag] = machine.GetKernel().GetPool().OutstandingCount(tag);
        }
        return counts;
    }
    HANDLE OpenFilter(std::u16string_view name)
    {
        for (const auto& link : engine->FilterLinks(KSCATEGORY_AUDIO)) {
            if (link.ends_with(std::u16string(u"\\") + std::u16string(name))) {
                HANDLE filter = nullptr;
                EXPECT_EQ(engine->OpenFilter(link, &filter), STATUS_SUCCESS);
                return filter;
            }
        }
        ADD_FAILURE() << "no filter " << Narrow(name);
        return nullptr;
    }

    // The device's record of output channel `channel`: consecutive frames of
    // the render pattern, none missing.
    // `fromStart`: the device's first frames are the stream's first, after
    // the silence before it (the device's first stream only).
    void ExpectRenderPattern(unsigned channel, bool fromStart = true);

    // The devices outlive the machine, which unplugs them at its end.
    sim::LumoDevice firstDevice;
    sim::LumoDevice secondDevice{sim::LumoDeviceConfig{.serialNumber = u"LI2-000002"}};
    platform::Machine machine;
    std::vector<unsigned> ports;
    std::unique_ptr<AudioEngine> engine;
};

// The sample the render side writes for stream frame f on the endpoint's
// channel c: the device's counting pattern for that output, so the device's
// record tells a lost, repeated or swapped frame apart.
inline LONG RenderSample(ULONGLONG frame, ULONG deviceChannel)
{
    return static_cast<LONG>(static_cast<ULONG>(sim::CountingSample(frame + 1, deviceChannel)) << 8);
}

// A record of what the device played on output `channel` (its last frames):
// consecutive frames of the device's counting pattern, none missing.
void ExpectCountingPlayback(const std::vector<std::int32_t>& received, unsigned channel);

// A capture stream's samples (two channels, 32-bit): consecutive frames of
// the device's counting pattern on inputs 2e and 2e + 1.
void ExpectCountingCapture(const std::vector<LONG>& captured, ULONG endpoint, size_t atLeast = 2000);

// A stream of the engine's loop that renders the counting pattern of the
// endpoint's device outputs and keeps what it captures, one record per open
// of the stream.
class PatternClient final : public platform::audio::StreamClient {
public:
    PatternClient(ULONG endpointIndex, bool captureStream) : endpoint(endpointIndex), capture(captureStream) {}

    void Render(ULONGLONG first, UCHAR* data, ULONG frames) override;
    void Capture(ULONGLONG first, const UCHAR* data, ULONG frames) override;
    void Opened(const WAVEFORMATEX& format) override;
    void Observed(LONGLONG time, ULONGLONG linearFrames, bool event) override;

    ULONG endpoint;
    bool capture;
    std::vector<ULONG> rates;
    std::vector<LONG> captured;  // since the last open
    ULONG observations = 0;
};

}  // namespace wavertest
