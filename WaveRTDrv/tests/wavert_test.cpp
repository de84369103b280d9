// PeltoDuoWdmRt on Lumoi2DRV's child device, with the simulated Lumo i2
// plugged in, as the audio-engine stand-in sees it through the gateway.
#include "wavert_fixture.h"

#include "drm_content.h"

#include <optional>

#include "io_manager.h"
#include "verifier.h"
#include "audio_format.h"
#include "wavert_stream.h"
#include "gateway.h"
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace wavertest;

struct ExpectedEndpoint {
    const char16_t* wave;
    const char16_t* topology;
    EndpointKind kind;
    GUID jackCategory;
    const char* jackName;
};

const ExpectedEndpoint kEndpoints[] = {
    {u"WaveMic1", u"TopologyMic1", EndpointKind::Capture, KSNODETYPE_LINE_CONNECTOR,
     "{AF822EED-FAC8-40CA-A178-AF6C0122DB3D}"},
    {u"WaveMic2", u"TopologyMic2", EndpointKind::Capture, KSNODETYPE_LINE_CONNECTOR,
     "{2D4D003B-5A31-4254-B302-1E43B36B41D3}"},
    {u"WaveMic3", u"TopologyMic3", EndpointKind::Capture, KSNODETYPE_LINE_CONNECTOR,
     "{479802C1-4CB1-422A-9F26-CFF410BF5627}"},
    {u"WaveSpeaker1", u"TopologySpeaker1", EndpointKind::Render, KSNODETYPE_SPEAKER,
     "{1DEA1C83-BE07-42C8-B1CC-00BCB7246D3B}"},
    {u"WaveSpeaker2", u"TopologySpeaker2", EndpointKind::Render, KSNODETYPE_LINE_CONNECTOR,
     "{2D4D003B-5A31-4254-B302-1E43B36B41D4}"},
    {u"WaveSpeaker3", u"TopologySpeaker3", EndpointKind::Render, KSNODETYPE_LINE_CONNECTOR,
     "{479802C1-4CB1-422A-9F26-CFF410BF5628}"},
};

void ExpectEndpoints(const std::vector<Endpoint>& endpoints, ULONG rate, size_t devices = 1)
{
    ASSERT_EQ(endpoints.size(), SIZEOF_ARRAY(kEndpoints) * devices);
    for (size_t i = 0; i < endpoints.size(); ++i) {
        const Endpoint& endpoint = endpoints[i];
        const ExpectedEndpoint& expected = kEndpoints[i % SIZEOF_ARRAY(kEndpoints)];
        SCOPED_TRACE(Narrow(endpoint.wave.link));
        EXPECT_EQ(endpoint.wave.name, expected.wave);
        EXPECT_EQ(endpoint.topology.name, expected.topology);
        EXPECT_EQ(endpoint.kind, expected.kind);
        EXPECT_EQ(endpoint.jackCategory, expected.jackCategory);
        EXPECT_EQ(Narrow(endpoint.jackName), expected.jackName);
        // The streaming pin: render pin 0, capture pin 1; the jack is the topology's other pin.
        EXPECT_EQ(endpoint.streamingPin, expected.kind == EndpointKind::Render ? 0u : 1u);
        EXPECT_EQ(endpoint.jackPin, expected.kind == EndpointKind::Render ? 1u : 0u);
        ASSERT_EQ(endpoint.formatStatus, STATUS_SUCCESS);
        ASSERT_EQ(endpoint.format.size(), sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
        std::memcpy(&format, endpoint.format.data(), sizeof(format));
        EXPECT_EQ(format.DataFormat.FormatSize, sizeof(format));
        EXPECT_EQ(format.DataFormat.Flags & KSDATAFORMAT_ATTRIBUTES, 0u) << "a result with no attribute list";
        EXPECT_EQ(format.DataFormat.SampleSize, 8u);
        EXPECT_EQ(format.WaveFormatExt.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(format.WaveFormatExt.Format.nChannels, 2);
        EXPECT_EQ(format.WaveFormatExt.Format.nSamplesPerSec, rate);
        EXPECT_EQ(format.WaveFormatExt.Format.nAvgBytesPerSec, rate * 8);
        EXPECT_EQ(format.WaveFormatExt.Format.nBlockAlign, 8);
        EXPECT_EQ(format.WaveFormatExt.Format.wBitsPerSample, 32);
        EXPECT_EQ(format.WaveFormatExt.Samples.wValidBitsPerSample, 24);
        EXPECT_EQ(format.WaveFormatExt.dwChannelMask, static_cast<DWORD>(KSAUDIO_SPEAKER_STEREO));
        // Capture filters carry the ADC node between bridge and capture pin.
        EXPECT_EQ(endpoint.wave.nodes.size(), expected.kind == EndpointKind::Capture ? 1u : 0u);
        EXPECT_EQ(endpoint.wave.pins.at(endpoint.streamingPin).instances.PossibleCount, 1u);
        EXPECT_EQ(endpoint.wave.pins.at(endpoint.streamingPin).rangeAttributeCounts, std::vector<ULONG>{1});
    }
}

TEST_F(WaveRtDriverTest, ChildBindsTheDriverAndTheEngineListsSixEndpointsAtTheDevicesRate)
{
    ASSERT_NE(ChildNode(), nullptr);
    EXPECT_EQ(ChildNode()->State(), platform::DeviceNodeState::Started);
    EXPECT_EQ(ChildNode()->Service(), u"PeltoDuoWdmRt");
    ExpectEndpoints(engine->FindEndpoints(), 48000);

    SetDeviceRate(96000);
    ExpectEndpoints(engine->FindEndpoints(), 96000);

    // Installed microphones first, each kind from its number 3 down.
    std::vector<std::string> order;
    for (const auto& link : engine->FilterLinks(KSCATEGORY_AUDIO)) {
        order.push_back(Narrow(link.substr(link.rfind(u'\\') + 1)));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"TopologyMic3", "WaveMic3", "TopologyMic2", "WaveMic2", "TopologyMic1",
                                               "WaveMic1", "TopologySpeaker3", "WaveSpeaker3", "TopologySpeaker2",
                                               "WaveSpeaker2", "TopologySpeaker1", "WaveSpeaker1"}));
    EXPECT_EQ(engine->FilterLinks(KSCATEGORY_RENDER).size(), 3u);
    EXPECT_EQ(engine->FilterLinks(KSCATEGORY_CAPTURE).size(), 3u);
    EXPECT_EQ(engine->FilterLinks(KSCATEGORY_TOPOLOGY).size(), 6u);
    EXPECT_EQ(engine->FilterLinks(GUID_WAVERT_CONTROL_INTERFACE).size(), 1u);

    // The adapter's context and the framework in miniport mode.
    PDEVICE_CONTEXT context = WaveRtContext();
    EXPECT_NE(context->Adapter, nullptr);
    EXPECT_EQ(context->ChildInterface.ChildIndex, 0u);
    EXPECT_NE(context->ChildInterface.MessageDisPatch, nullptr);
    EXPECT_EQ(UsbExtension()->ChildInterfaceCount, 1);
    auto calls = platform::kmdf::Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "WdfDriverCreate");
    EXPECT_EQ(calls[0].flags, static_cast<ULONG>(WdfDriverInitNoDispatchOverride));
    EXPECT_EQ(calls[0].poolTag, PELTO_TAG_FRAMEWORK);
    EXPECT_EQ(calls[1].name, "WdfDeviceMiniportCreate");
    EXPECT_EQ(machine.GetKernel().Log().CountContaining("[LUMOi2][WaveRT Built version - "), 1u);
}

// A proposed format: the good one, then changed by `change`.
struct Proposal {
    const char* what;
    void (*change)(KSDATAFORMAT_WAVEFORMATEXTENSIBLE&);
    NTSTATUS render;
    NTSTATUS capture;
};

KSDATAFORMAT_WAVEFORMATEXTENSIBLE GoodFormat(ULONG rate)
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    format.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, 2, rate, rate * 8, 8, 32, 22};
    format.WaveFormatExt.Samples.wValidBitsPerSample = 24;
    format.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

void Bits(KSDATAFORMAT_WAVEFORMATEXTENSIBLE& f, WORD bits, WORD valid)
{
    f.WaveFormatExt.Format.wBitsPerSample = bits;
    f.WaveFormatExt.Samples.wValidBitsPerSample = valid;
    f.WaveFormatExt.Format.nBlockAlign = static_cast<WORD>(2 * bits / 8);
    f.WaveFormatExt.Format.nAvgBytesPerSec = f.WaveFormatExt.Format.nSamplesPerSec * f.WaveFormatExt.Format.nBlockAlign;
}

const Proposal kProposals[] = {
    {"extensible stereo 32/24 at the device rate", [](auto&) {}, STATUS_SUCCESS, STATUS_SUCCESS},
    {"plain PCM tag, 32-bit", [](auto& f) { f.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_PCM; f.WaveFormatExt.Format.cbSize = 0; },
     STATUS_SUCCESS, STATUS_SUCCESS},
    {"shorter than a WAVEFORMATEX", [](auto& f) { f.DataFormat.FormatSize = 80; }, STATUS_NO_MATCH, STATUS_NO_MATCH},
    {"extensible tag in a WAVEFORMATEX-sized format", [](auto& f) { f.DataFormat.FormatSize = 90; }, STATUS_NO_MATCH,
     STATUS_NO_MATCH},
    {"extensible with a short extension", [](auto& f) { f.WaveFormatExt.Format.cbSize = 0; }, STATUS_NO_MATCH,
     STATUS_NO_MATCH},
    {"16-bit", [](auto& f) { Bits(f, 16, 16); }, STATUS_NO_MATCH, STATUS_NO_MATCH},
    {"24-bit packed", [](auto& f) { Bits(f, 24, 24); }, STATUS_NO_MATCH, STATUS_NO_MATCH},
    {"64-bit containers", [](auto& f) { Bits(f, 64, 24); }, STATUS_NO_MATCH, STATUS_NO_MATCH},
    {"64-bit plain PCM", [](auto& f) { Bits(f, 64, 64); f.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_PCM; },
     STATUS_NO_MATCH, STATUS_NO_MATCH},
    {"32 valid bits", [](auto& f) { f.WaveFormatExt.Samples.wValidBitsPerSample = 32; }, STATUS_NO_MATCH,
     STATUS_NO_MATCH},
    {"mono", [](auto& f) { f.WaveFormatExt.Format.nChannels = 1; f.WaveFormatExt.Format.nBlockAlign = 4; },
     STATUS_NO_MATCH, STATUS_NO_MATCH},
    {"four channels", [](auto& f) { f.WaveFormatExt.Format.nChannels = 4; f.WaveFormatExt.Format.nBlockAlign = 16; },
     STATUS_NO_MATCH, STATUS_NO_MATCH},
    {"another rate", [](auto& f) { f.WaveFormatExt.Format.nSamplesPerSec = 44100; }, STATUS_NO_MATCH,
     STATUS_NO_MATCH},
    {"block align 6", [](auto& f) { f.WaveFormatExt.Format.nBlockAlign = 6; }, STATUS_SUCCESS, STATUS_NO_MATCH},
    {"another channel mask", [](auto& f) { f.WaveFormatExt.dwChannelMask = 0xC; }, STATUS_SUCCESS,
     STATUS_NO_MATCH},
    {"float sub-format", [](auto& f) { f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT; },
     STATUS_NO_MATCH, STATUS_NO_MATCH},
};

TEST_F(WaveRtDriverTest, ProposalsAreJudgedByTheFormatCheck)
{
    HANDLE render = OpenFilter(u"WaveSpeaker1");
    HANDLE capture = OpenFilter(u"WaveMic2");
    for (const Proposal& proposal : kProposals) {
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = GoodFormat(48000);
        proposal.change(format);
        std::span<const UCHAR> bytes(reinterpret_cast<const UCHAR*>(&format), sizeof(format));
        EXPECT_EQ(engine->Propose(render, 0, bytes), proposal.render) << proposal.what << " (render)";
        EXPECT_EQ(engine->Propose(capture, 1, bytes), proposal.capture) << proposal.what << " (capture)";
    }
    // The value buffer, the verb and the pin.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE good = GoodFormat(48000);
    std::span<const UCHAR> bytes(reinterpret_cast<const UCHAR*>(&good), sizeof(good));
    EXPECT_EQ(engine->Propose(render, 0, bytes.first(100)), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(engine->Propose(render, 1, bytes), STATUS_NOT_SUPPORTED);  // the bridge pin
    EXPECT_EQ(engine->Propose(render, 7, bytes), STATUS_INVALID_PARAMETER);
    KSP_PIN get{};
    get.Property = {{{KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_GET}}};
    std::vector<UCHAR> value(bytes.begin(), bytes.end());
    ULONG returned = 0;
    std::span<const UCHAR> request(reinterpret_cast<const UCHAR*>(&get), sizeof(get));
    EXPECT_EQ(engine->Property(render, request, value.data(), static_cast<ULONG>(value.size()), &returned),
              STATUS_INVALID_DEVICE_REQUEST);
    get.Property.Flags = KSPROPERTY_TYPE_SET;
    EXPECT_EQ(engine->Property(render, request, nullptr, 0, &returned), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
    get.Property.Flags = KSPROPERTY_TYPE_GET;
    get.Property.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
    KSPROPERTY_DESCRIPTION description{};
    ASSERT_EQ(engine->Property(render, request, &description, sizeof(description), &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof(description));
    EXPECT_EQ(description.AccessFlags, static_cast<ULONG>(KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT));
    get.Property.Flags = KSPROPERTY_TYPE_GET;
    get.Property.Id = KSPROPERTY_PIN_PROPOSEDATAFORMAT2;
    EXPECT_EQ(engine->Property(render, request, value.data(), static_cast<ULONG>(value.size()), &returned),
              STATUS_NOT_SUPPORTED);
    engine->Close(render);
    engine->Close(capture);
}

TEST_F(WaveRtDriverTest, IntersectionAnswersTheDeviceFormatAndItsSizes)
{
    SetDeviceRate(176400);
    HANDLE render = OpenFilter(u"WaveSpeaker3");
    std::vector<UCHAR> result;
    ASSERT_EQ(engine->Intersect(render, 0, AudioEngine::ClientRange(), &result), STATUS_SUCCESS);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    ASSERT_EQ(result.size(), sizeof(format));
    std::memcpy(&format, result.data(), sizeof(format));
    EXPECT_EQ(format.WaveFormatExt.Format.nSamplesPerSec, 176400u);
    EXPECT_EQ(format.DataFormat.Flags & KSDATAFORMAT_ATTRIBUTES, 0u);
    // The answer proposes back as admissible.
    EXPECT_EQ(engine->Propose(render, 0, result), STATUS_SUCCESS);

    // Short output buffers.
    std::vector<UCHAR> request(sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM));
    KSP_PIN pin{};
    pin.Property = {{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}}};
    std::memcpy(request.data(), &pin, sizeof(pin));
    const auto range = AudioEngine::ClientRange();
    KSMULTIPLE_ITEM list{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + range.size()), 1};
    std::memcpy(request.data() + sizeof(pin), &list, sizeof(list));
    request.insert(request.end(), range.begin(), range.end());
    std::vector<UCHAR> small(50);
    ULONG returned = 0;
    EXPECT_EQ(engine->Property(render, request, small.data(), 50, &returned), STATUS_BUFFER_TOO_SMALL);

    // Another specifier is left to PortCls, whose intersection with the
    // render range (which names no channels, bits or rates) meets nothing.
    auto dsound = AudioEngine::ClientRange();
    reinterpret_cast<PKSDATARANGE>(dsound.data())->Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    EXPECT_EQ(engine->Intersect(render, 0, dsound, &result), STATUS_NO_MATCH);
    engine->Close(render);
}

// A pin create's format: the good one or a changed one, with or without an
// attribute list naming the signal-processing mode.
std::vector<UCHAR> PinFormat(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& base, bool attributes, GUID attributeId = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE,
                             ULONG attributeSize = sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE))
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = base;
    if (attributes) {
        format.DataFormat.Flags |= KSDATAFORMAT_ATTRIBUTES;
    }
    std::vector<UCHAR> bytes(reinterpret_cast<UCHAR*>(&format), reinterpret_cast<UCHAR*>(&format) + sizeof(format));
    if (attributes) {
        KSMULTIPLE_ITEM list{sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE), 1};
        KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE mode{{attributeSize, 0, attributeId}, AUDIO_SIGNALPROCESSINGMODE_RAW};
        bytes.insert(bytes.end(), reinterpret_cast<UCHAR*>(&list), reinterpret_cast<UCHAR*>(&list) + sizeof(list));
        bytes.insert(bytes.end(), reinterpret_cast<UCHAR*>(&mode), reinterpret_cast<UCHAR*>(&mode) + sizeof(mode));
    }
    return bytes;
}

TEST_F(WaveRtDriverTest, PinCreationChecksTheFormatAndItsAttributeList)
{
    HANDLE render = OpenFilter(u"WaveSpeaker1");
    HANDLE capture = OpenFilter(u"WaveMic1");
    const auto good = GoodFormat(48000);
    auto wide = good;
    Bits(wide, 64, 24);
    auto shortFormat = good;
    shortFormat.DataFormat.FormatSize = 70;
    struct Case {
        const char* what;
        std::vector<UCHAR> format;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"good, no attribute list", PinFormat(good, false), STATUS_SUCCESS},
        {"good, with the mode", PinFormat(good, true), STATUS_SUCCESS},
        {"an attribute of another kind", PinFormat(good, true, kEndpoints[0].jackCategory), STATUS_NOT_SUPPORTED},
        {"a mode attribute of 24 bytes", PinFormat(good, true, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 24),
         STATUS_INVALID_PARAMETER},
        {"64-bit containers", PinFormat(wide, false), STATUS_NO_MATCH},
        {"a format shorter than its wave header", PinFormat(shortFormat, false), STATUS_NO_MATCH},
    };
    for (const Case& c : cases) {
        for (auto [filter, pinId] : {std::pair{render, 0u}, std::pair{capture, 1u}}) {
            HANDLE pin = nullptr;
            EXPECT_EQ(engine->CreatePin(filter, pinId, c.format, &pin), c.expected) << c.what << " on pin " << pinId;
            if (pin != nullptr) {
                engine->Close(pin);
            }
        }
    }
    engine->Close(render);
    engine->Close(capture);
}

TEST_F(WaveRtDriverTest, FormatChangeReachesTheEnginesListeners)
{
    HANDLE render = OpenFilter(u"WaveSpeaker2");
    platform::audio::EventRegistration registration;
    ASSERT_EQ(engine->EnableEvent(render, KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, 0, &registration),
              STATUS_SUCCESS);
    EXPECT_FALSE(engine->TakeEvent(registration));
    PWAVERTADAPTER adapter = ReferenceAdapter(WaveRtContext());
    ASSERT_NE(adapter, nullptr);
    adapter->BroadcastFormatChange();
    adapter->Release();
    EXPECT_TRUE(engine->TakeEvent(registration));
    EXPECT_EQ(engine->DisableEvent(render, registration), STATUS_SUCCESS);
    engine->Close(render);
}

TEST_F(WaveRtDriverTest, MiniportModesAndTheAdaptersNodeTable)
{
    PWAVERTADAPTER adapter = ReferenceAdapter(WaveRtContext());
    ASSERT_NE(adapter, nullptr);
    // The node table as a start leaves it.
    EXPECT_EQ(adapter->ReadVolumeValue(0), -1);
    EXPECT_EQ(adapter->ReadPeakValue(19), 0x3FFFFFFF);
    EXPECT_EQ(adapter->ReadMuteValue(5), 0);
    EXPECT_EQ(adapter->ReadMuxValue(), 2u);
    adapter->WriteVolumeValue(20, 7);
    EXPECT_EQ(adapter->ReadVolumeValue(20), 0);

    // The capture miniport of WaveMic1, from the filter cache.
    WCHAR topologyName[] = u"TopologyMic1";
    WCHAR waveName[] = u"WaveMic1";
    ENDPOINT_DESCRIPTOR descriptor = MicrophoneEndpoint;
    descriptor.TopologyName = topologyName;
    descriptor.WaveRtName = waveName;
    PUNKNOWN ports[2] = {};
    PUNKNOWN miniports[2] = {};
    ASSERT_EQ(adapter->FindFilterPair(&descriptor, &ports[0], &miniports[0], &ports[1], &miniports[1]), STATUS_SUCCESS);
    PVOID modes = nullptr;
    ASSERT_EQ(miniports[1]->QueryInterface(IID_IMiniportAudioSignalProcessing, &modes), STATUS_SUCCESS);
    auto* signalProcessing = static_cast<PMINIPORTAUDIOSIGNALPROCESSING>(modes);
    GUID ids[2] = {};
    ULONG count = 1;
    EXPECT_EQ(signalProcessing->GetModes(1, ids, &count), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(signalProcessing->GetModes(1, ids, &count), STATUS_SUCCESS);
    EXPECT_EQ(ids[0], AUDIO_SIGNALPROCESSINGMODE_RAW);
    EXPECT_EQ(ids[1], AUDIO_SIGNALPROCESSINGMODE_RAW);
    EXPECT_EQ(signalProcessing->GetModes(0, ids, &count), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(signalProcessing->GetModes(2, ids, &count), STATUS_INVALID_PARAMETER);
    signalProcessing->Release();
    for (PUNKNOWN object : {ports[0], ports[1], miniports[0], miniports[1]}) {
        object->Release();
    }
    WCHAR missing[] = u"WaveMic9";
    descriptor.WaveRtName = missing;
    EXPECT_EQ(adapter->FindFilterPair(&descriptor, &ports[0], &miniports[0], &ports[1], &miniports[1]),
              STATUS_OBJECT_NAME_NOT_FOUND);
    adapter->Release();
}

TEST_F(WaveRtDriverTest, TwoDevicesGiveTwoSetsOfEndpoints)
{
    ports.push_back(machine.Usb().Plug(secondDevice));
    ASSERT_NE(ChildNode(1), nullptr);
    EXPECT_EQ(ChildNode(1)->State(), platform::DeviceNodeState::Started);
    SetDeviceRate(88200, 1);
    auto endpoints = engine->FindEndpoints();
    ASSERT_EQ(endpoints.size(), 12u);
    // Sorted by link: each device's six together, each at its own rate.
    std::vector<Endpoint> first(endpoints.begin(), endpoints.begin() + 6);
    std::vector<Endpoint> second(endpoints.begin() + 6, endpoints.end());
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE a;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE b;
    std::memcpy(&a, first[0].format.data(), sizeof(a));
    std::memcpy(&b, second[0].format.data(), sizeof(b));
    const bool firstIs48k = a.WaveFormatExt.Format.nSamplesPerSec == 48000;
    ExpectEndpoints(firstIs48k ? first : second, 48000);
    ExpectEndpoints(firstIs48k ? second : first, 88200);
    EXPECT_NE(first[0].wave.link, second[0].wave.link);
    EXPECT_EQ(engine->FilterLinks(GUID_WAVERT_CONTROL_INTERFACE).size(), 2u);
}

TEST_F(WaveRtDriverTest, StopStartTenTimesNeitherGrowsNorLeaks)
{
    platform::DeviceNode* child = ChildNode();
    ASSERT_NE(child, nullptr);
    const auto pool = DriverPool();
    const size_t kmdfDevices = platform::kmdf::LiveDevices();
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(machine.Pnp().RebalanceDevice(*child), STATUS_SUCCESS);
        EXPECT_EQ(child->State(), platform::DeviceNodeState::Started);
        // The USB driver's count of holds on its interface stays balanced.
        EXPECT_EQ(UsbExtension()->ChildInterfaceCount, 1);
        EXPECT_EQ(DriverPool(), pool);
        EXPECT_EQ(platform::kmdf::LiveDevices(), kmdfDevices);
    }
    ExpectEndpoints(engine->FindEndpoints(), 48000);
}

TEST_F(WaveRtDriverTest, DisableAndEnableWithTheChildBound)
{
    // The child alone first.
    platform::DeviceNode* child = ChildNode();
    ASSERT_NE(child, nullptr);
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(machine.Pnp().DisableDevice(*child), STATUS_SUCCESS);
        EXPECT_EQ(UsbExtension()->ChildInterfaceCount, 0);
        EXPECT_TRUE(engine->FindEndpoints().empty());
        EXPECT_TRUE(engine->FilterLinks(GUID_WAVERT_CONTROL_INTERFACE).empty());
        ASSERT_EQ(machine.Pnp().EnableDevice(*child), STATUS_SUCCESS);
        EXPECT_EQ(UsbExtension()->ChildInterfaceCount, 1);
        ExpectEndpoints(engine->FindEndpoints(), 48000);
    }
    // The USB driver itself is disabled with PeltoDuoWdmRt bound to its
    // child, as Device Manager does it: the child goes first, gives the
    // interface back, and both come back on enable.
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(machine.Pnp().DisableDevice(*AudioNode()), STATUS_SUCCESS);
        EXPECT_TRUE(engine->FindEndpoints().empty());
        EXPECT_EQ(machine.GetKernel().GetPool().OutstandingCount(PELTO_TAG_ADAPTER), 0u);
        ASSERT_EQ(machine.Pnp().EnableDevice(*AudioNode()), STATUS_SUCCESS);
        ASSERT_NE(ChildNode(), nullptr);
        EXPECT_EQ(UsbExtension()->ChildInterfaceCount, 1);
        ExpectEndpoints(engine->FindEndpoints(), 48000);
    }
}

TEST_F(WaveRtDriverTest, UnplugWithAFilterOpenRemovesOnceItCloses)
{
    platform::ViolationCapture violations;
    HANDLE filter = OpenFilter(u"WaveSpeaker1");
    machine.Usb().Unplug(ports[0]);
    // The cache is dropped at once; the adapter and the filters wait for the handle.
    EXPECT_EQ(machine.GetKernel().GetPool().OutstandingCount(PELTO_TAG_FILTER_CACHE), 0u);
    EXPECT_EQ(machine.GetKernel().GetPool().OutstandingCount(PELTO_TAG_ADAPTER), 1u);
    engine->Close(filter);
    EXPECT_EQ(machine.GetKernel().GetPool().OutstandingCount(PELTO_TAG_WAVE_MINIPORT), 0u);
    EXPECT_EQ(machine.GetKernel().GetPool().OutstandingCount(PELTO_TAG_ADAPTER), 0u);
    for (const auto& violation : violations.Violations()) {
        ADD_FAILURE() << violation.rule << ": " << violation.message << " [" << violation.caller << "]";
    }
}

TEST_F(WaveRtDriverTest, UnloadLeavesThePoolLedgerCleanAndTheVerifierSilent)
{
    platform::ViolationCapture violations;
    ASSERT_EQ(engine->FindEndpoints().size(), 6u);
    platform::DeviceNode* child = ChildNode();
    ASSERT_EQ(machine.Pnp().DisableDevice(*child), STATUS_SUCCESS);
    // Its only device gone, the driver is unloaded.
    for (PDRIVER_OBJECT driver : machine.GetKernel().Io().LoadedDrivers()) {
        EXPECT_NE(machine.GetKernel().Io().DriverName(driver), "PeltoDuoWdmRt");
    }
    EXPECT_TRUE(machine.GetKernel().Log().Contains("LUMOi2 WDM MME [DriverUnload] >>>>>> \n"));
    for (auto [tag, count] : DriverPool()) {
        EXPECT_EQ(count, 0u) << "tag " << std::string(reinterpret_cast<const char*>(&tag), 4);
    }
    EXPECT_EQ(platform::kmdf::LiveDevices(), 0u);
    EXPECT_EQ(platform::kmdf::Calls().back().name, "WdfDriverMiniportUnload");
    for (const auto& violation : violations.Violations()) {
        ADD_FAILURE() << violation.rule << ": " << violation.message << " [" << violation.caller << "]";
    }
}

}  // namespace

//
// The control interface: format-change notices from the programs that
// change the rate.
//

namespace {

struct NoticeCase {
    const char* what;
    ULONG length;
    ULONG classCode;
    ULONG command;
    bool raises;
};

const NoticeCase kNotices[] = {
    {"begin", sizeof(CNTRL_NOTIFY_BLOCK), CNTRL_CLASS_GENERAL, NOTIFY_CMD_FORMAT_CHANGE_BEGIN, true},
    {"end", sizeof(CNTRL_NOTIFY_BLOCK), CNTRL_CLASS_GENERAL, NOTIFY_CMD_FORMAT_CHANGE_END, true},
    {"another class", sizeof(CNTRL_NOTIFY_BLOCK), CNTRL_CLASS_ASIO, NOTIFY_CMD_FORMAT_CHANGE_BEGIN, false},
    {"another command", sizeof(CNTRL_NOTIFY_BLOCK), CNTRL_CLASS_GENERAL, 17, false},
    {"too short", sizeof(CNTRL_NOTIFY_BLOCK) - 1, CNTRL_CLASS_GENERAL, NOTIFY_CMD_FORMAT_CHANGE_BEGIN, false},
};

}  // namespace

TEST_F(WaveRtDriverTest, ControlInterfaceNoticesRaiseTheFormatChangeAndItsHandlesNeverReachKs)
{
    std::vector<std::pair<HANDLE, platform::audio::EventRegistration>> listeners;
    for (const char16_t* name : {u"WaveSpeaker1", u"WaveSpeaker3", u"WaveMic2"}) {
        HANDLE filter = OpenFilter(name);
        platform::audio::EventRegistration registration;
        ASSERT_EQ(engine->EnableEvent(filter, KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, 0, &registration),
                  STATUS_SUCCESS);
        listeners.emplace_back(filter, registration);
    }
    const auto here = std::source_location::current();
    platform::ProcessScope scope(engine->Process());
    const std::vector<std::u16string> links = platform::gateway::InterfaceList(GUID_WAVERT_CONTROL_INTERFACE, false, here);
    ASSERT_EQ(links.size(), 1u);
    void* user = nullptr;
    ASSERT_EQ(platform::gateway::AllocateUserMemory(sizeof(CNTRL_NOTIFY_BLOCK), &user, here), STATUS_SUCCESS);
    platform::gateway::OpenParameters parameters;
    parameters.access = 0x0001 | 0x0002;
    parameters.disposition = 1;
    for (const NoticeCase& c : kNotices) {
        SCOPED_TRACE(c.what);
        // A handle per notice, as the senders do.
        HANDLE control = nullptr;
        ASSERT_EQ(platform::gateway::OpenDevice(links[0], parameters, &control, here), STATUS_SUCCESS);
        CNTRL_NOTIFY_BLOCK notice{};
        notice.Class = c.classCode;
        notice.Command = c.command;
        notice.NewSampleRate = 96000;
        notice.OldSampleRate = 48000;
        std::memcpy(user, &notice, sizeof(notice));
        ULONG_PTR information = 1;
        EXPECT_EQ(platform::gateway::DeviceControl(control, IOCTL_CNTRL_NOTIFY, user, c.length, user,
                                                   sizeof(CNTRL_NOTIFY_BLOCK), nullptr, &information, here),
                  STATUS_SUCCESS);
        EXPECT_EQ(information, 0u);
        // Any other request on the handle is refused here, not taken for a KS object's.
        EXPECT_EQ(platform::gateway::DeviceControl(control, 0x2F0003, user, 8, user, 8, nullptr, &information, here),
                  STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(platform::gateway::Close(control, here), STATUS_SUCCESS);
        for (auto& [filter, registration] : listeners) {
            EXPECT_EQ(engine->TakeEvent(registration), c.raises);
        }
    }
    platform::gateway::FreeUserMemory(user, here);
    for (auto& [filter, registration] : listeners) {
        EXPECT_EQ(engine->DisableEvent(filter, registration), STATUS_SUCCESS);
        engine->Close(filter);
    }
}

//
// Streams: the miniport's stream objects driven as the audio engine drives
// them, over the USB driver and the simulated device.
//

namespace {

// The port's page services, with a way to hand out fewer bytes than asked,
// as a page allocation under memory pressure does.
class TestPortStream final : public IPortWaveRTStream {
public:
    STDMETHODIMP QueryInterface(REFIID, PVOID* Interface) override
    {
        *Interface = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(PMDL) AllocatePagesForMdl(PHYSICAL_ADDRESS, SIZE_T TotalBytes) override
    {
        const ULONG bytes = static_cast<ULONG>(TotalBytes) - shortBy;
        if (failPages || bytes == 0) {
            return nullptr;
        }
        PVOID block = ExAllocatePoolZero(NonPagedPoolNx, bytes, 'tsTP');
        PMDL mdl = IoAllocateMdl(block, bytes, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        ++outstanding;
        return mdl;
    }
    STDMETHODIMP_(PVOID) MapAllocatedPages(PMDL Mdl, MEMORY_CACHING_TYPE) override { return MmGetMdlVirtualAddress(Mdl); }
    STDMETHODIMP_(VOID) UnmapAllocatedPages(PVOID, PMDL) override {}
    STDMETHODIMP_(VOID) FreePagesFromMdl(PMDL Mdl) override
    {
        PVOID block = MmGetMdlVirtualAddress(Mdl);
        IoFreeMdl(Mdl);
        ExFreePoolWithTag(block, 'tsTP');
        --outstanding;
    }
    ULONG shortBy = 0;
    bool failPages = false;
    int outstanding = 0;
};

constexpr ULONG kBlock = 8;

enum class Mode { Position, Event };

// One stream as the audio engine drives it: position mode polls the
// position and moves audio up to it; event mode waits for its event and
// moves whole packets.
struct EngineStream {
    EngineStream(PMINIPORTWAVERT miniport, ULONG endpointIndex, bool captureStream, Mode streamMode, ULONG rate)
        : endpoint(endpointIndex), capture(captureStream), mode(streamMode)
    {
        auto format = GoodFormat(rate);
        PMINIPORTWAVERTSTREAM object = nullptr;
        status = miniport->NewStream(&object, &port, capture ? 1 : 0, capture, &format.DataFormat);
        if (!NT_SUCCESS(status)) {
            return;
        }
        PVOID notification = nullptr;
        object->QueryInterface(IID_IMiniportWaveRTStreamNotification, &notification);
        object->Release();
        stream = static_cast<PMINIPORTWAVERTSTREAMNOTIFICATION>(notification);
        PVOID output = nullptr;
        stream->QueryInterface(IID_IMiniportWaveRTOutputStream, &output);
        packets = static_cast<PMINIPORTWAVERTOUTPUTSTREAM>(output);
        if (capture) {
            PVOID input = nullptr;
            stream->QueryInterface(IID_IMiniportWaveRTInputStream, &input);
            reads = static_cast<PMINIPORTWAVERTINPUTSTREAM>(input);
        }
        MEMORY_CACHING_TYPE cache;
        ULONG offset = 0;
        // 100 ms; in event mode four packets of 10 ms, as the engine asks.
        const ULONG requested = mode == Mode::Position ? rate / 10 * kBlock : 4 * (rate / 100) * kBlock;
        status = mode == Mode::Position
                     ? stream->AllocateAudioBuffer(requested, &mdl, &size, &offset, &cache)
                     : stream->AllocateBufferWithNotification(4, requested, &mdl, &size, &offset, &cache);
        if (!NT_SUCCESS(status)) {
            return;
        }
        buffer = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
        if (mode == Mode::Event) {
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            status = stream->RegisterNotificationEvent(&event);
        }
    }
    ~EngineStream() { Close(); }

    void Close()
    {
        if (stream == nullptr) {
            return;
        }
        if (running) {
            Step(KSSTATE_PAUSE);
            Step(KSSTATE_ACQUIRE);
            Step(KSSTATE_STOP);
        }
        if (mode == Mode::Event && mdl != nullptr) {
            stream->UnregisterNotificationEvent(&event);
        }
        if (mdl != nullptr) {
            mode == Mode::Event ? stream->FreeBufferWithNotification(mdl, size) : stream->FreeAudioBuffer(mdl, size);
            mdl = nullptr;
        }
        if (reads != nullptr) {
            reads->Release();
        }
        packets->Release();
        stream->Release();
        stream = nullptr;
    }
    void Step(KSSTATE state) { EXPECT_EQ(stream->SetState(state), STATUS_SUCCESS); }

    // STOP to RUN one state at a time, with the first buffer (event mode:
    // the first packet) written before and the next packet right after.
    void Run()
    {
        const bool packetsOut = mode == Mode::Event && !capture;
        if (packetsOut) {
            WritePacket(0);
        } else if (!capture) {
            Fill(0);
        }
        Step(KSSTATE_ACQUIRE);
        Step(KSSTATE_PAUSE);
        if (packetsOut) {
            EXPECT_EQ(packets->SetWritePacket(0, 0, 0), STATUS_SUCCESS);
        }
        Step(KSSTATE_RUN);
        running = true;
        if (packetsOut) {
            lastWritten = 0;
            WriteNext();
        }
    }

    // Event-mode render as Windows' engine does it: exactly the packet after
    // the one in progress, once.
    void WritePacket(ULONG packet)
    {
        const ULONG packetBytes = size / 4;
        for (ULONG byte = 0; byte < packetBytes; byte += kBlock) {
            const ULONGLONG frame = (ULONGLONG{packet} * packetBytes + byte) / kBlock;
            LONG samples[2] = {RenderSample(frame, 2 * endpoint), RenderSample(frame, 2 * endpoint + 1)};
            std::memcpy(buffer + (packet % 4) * packetBytes + byte, samples, kBlock);
        }
    }
    void WriteNext()
    {
        ULONG count = 0;
        ASSERT_EQ(packets->GetPacketCount(&count), STATUS_SUCCESS);
        if (count + 1 <= lastWritten) {
            return;
        }
        EXPECT_EQ(count, lastWritten) << "packets skipped";
        lastWritten = count + 1;
        WritePacket(lastWritten);
        EXPECT_EQ(packets->SetWritePacket(lastWritten, 0, 0), STATUS_SUCCESS) << "packet " << lastWritten;
    }

    // Writes the pattern from where the buffer was filled up to a whole
    // buffer ahead of `linear`.
    void Fill(ULONGLONG linear)
    {
        for (; filled < linear + size; filled += kBlock) {
            const ULONGLONG frame = filled / kBlock;
            LONG samples[2] = {RenderSample(frame, 2 * endpoint), RenderSample(frame, 2 * endpoint + 1)};
            std::memcpy(buffer + filled % size, samples, kBlock);
        }
    }
    void Collect(ULONGLONG linear)
    {
        for (; taken < linear; taken += kBlock) {
            LONG samples[2];
            std::memcpy(samples, buffer + taken % size, kBlock);
            captured.push_back(samples[0]);
            captured.push_back(samples[1]);
        }
    }

    // What the engine does after a millisecond of the clock.
    void Service()
    {
        if (mode == Mode::Position) {
            KSAUDIO_POSITION position{};
            ASSERT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
            // The render play offset and the capture write offset are the
            // linear position modulo the size.
            const ULONG offset = static_cast<ULONG>(capture ? position.WriteOffset : position.PlayOffset);
            linear += (offset + size - lastOffset) % size;
            lastOffset = offset;
            capture ? Collect(linear) : Fill(linear);
            return;
        }
        if (KeReadStateEvent(&event) == 0) {
            return;
        }
        KeClearEvent(&event);
        ++events;
        const ULONG packetBytes = size / 4;
        KSAUDIO_POSITION position{};
        ASSERT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
        if (capture) {
            // Packet by packet, none skipped.
            BOOL more = TRUE;
            while (more) {
                ULONG packet = 0;
                DWORD flags = 0;
                ULONG64 counter = 0;
                if (reads->GetReadPacket(&packet, &flags, &counter, &more) != STATUS_SUCCESS) {
                    break;
                }
                EXPECT_EQ(packet, nextRead) << "a packet skipped";
                nextRead = packet + 1;
                if (stamps) {
                    stampsRead.push_back({packet, counter, KeQueryPerformanceCounter(nullptr).QuadPart});
                }
                Collect((ULONGLONG{packet} + 1) * packetBytes);
            }
            return;
        }
        KSAUDIO_PRESENTATION_POSITION presented{};
        ASSERT_EQ(packets->GetOutputStreamPresentationPosition(&presented), STATUS_SUCCESS);
        EXPECT_GE(presented.u64PositionInBlocks, lastPresented);
        lastPresented = presented.u64PositionInBlocks;
        WriteNext();
    }

    TestPortStream port;
    ULONG endpoint;
    bool capture;
    Mode mode;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PMINIPORTWAVERTSTREAMNOTIFICATION stream = nullptr;
    PMINIPORTWAVERTOUTPUTSTREAM packets = nullptr;
    PMINIPORTWAVERTINPUTSTREAM reads = nullptr;
    PMDL mdl = nullptr;
    PUCHAR buffer = nullptr;
    ULONG size = 0;
    KEVENT event{};
    bool running = false;
    ULONGLONG linear = 0;
    ULONG lastOffset = 0;
    ULONGLONG filled = 0;
    ULONGLONG taken = 0;
    ULONG lastWritten = 0;
    ULONG nextRead = 0;
    ULONGLONG lastPresented = 0;
    ULONG events = 0;
    // Capture: each packet read with its stamp and when it was read.
    struct Stamp {
        ULONG packet;
        ULONG64 counter;
        LONGLONG readAt;
    };
    bool stamps = false;
    std::vector<Stamp> stampsRead;
    ULONG lastPacket = 0;
    DWORD lastFlags = 0;
    ULONG64 lastCounter = 0;
    BOOL more = FALSE;
    std::vector<LONG> captured;
};

class WaveRtStreamFixture : public WaveRtDriverTest {
protected:
    // The WaveRT miniport of a filter, from the adapter's cache.
    PMINIPORTWAVERT Miniport(bool capture, ULONG endpoint)
    {
        PWAVERTADAPTER adapter = ReferenceAdapter(WaveRtContext());
        EXPECT_NE(adapter, nullptr);
        std::u16string topologyName = (capture ? u"TopologyMic" : u"TopologySpeaker") + std::u16string(1, u'1' + endpoint);
        std::u16string waveName = (capture ? u"WaveMic" : u"WaveSpeaker") + std::u16string(1, u'1' + endpoint);
        ENDPOINT_DESCRIPTOR descriptor = capture ? MicrophoneEndpoint : SpeakerEndpoint;
        descriptor.TopologyName = topologyName.c_str();
        descriptor.WaveRtName = waveName.c_str();
        PUNKNOWN ports[2] = {};
        PUNKNOWN miniports[2] = {};
        EXPECT_EQ(adapter->FindFilterPair(&descriptor, &ports[0], &miniports[0], &ports[1], &miniports[1]),
                  STATUS_SUCCESS);
        adapter->Release();
        PVOID wave = nullptr;
        miniports[1]->QueryInterface(IID_IMiniportWaveRT, &wave);
        for (PUNKNOWN object : {ports[0], ports[1], miniports[0], miniports[1]}) {
            object->Release();
        }
        return static_cast<PMINIPORTWAVERT>(wave);
    }
    std::unique_ptr<EngineStream> Open(bool capture, ULONG endpoint, Mode mode, ULONG rate = 48000)
    {
        PMINIPORTWAVERT miniport = Miniport(capture, endpoint);
        auto stream = std::make_unique<EngineStream>(miniport, endpoint, capture, mode, rate);
        miniport->Release();
        return stream;
    }
    void Serve(std::vector<std::unique_ptr<EngineStream>>& streams, int ms)
    {
        for (int i = 0; i < ms; ++i) {
            machine.GetKernel().GetClock().AdvanceMs(1);
            for (auto& s : streams) {
                s->Service();
            }
        }
    }
    static void ExpectCapturePattern(const EngineStream& s) { ExpectCountingCapture(s.captured, s.endpoint); }
};

class WaveRtStreamTest : public WaveRtStreamFixture, public ::testing::WithParamInterface<Mode> {};

TEST_P(WaveRtStreamTest, AudioIsBitExactBothWaysOnAllSixEndpoints)
{
    std::vector<std::unique_ptr<EngineStream>> streams;
    for (bool capture : {false, true}) {
        for (ULONG e = 0; e < ENDPOINT_COUNT_PER_KIND; ++e) {
            streams.push_back(Open(capture, e, GetParam()));
            ASSERT_EQ(streams.back()->status, STATUS_SUCCESS);
        }
    }
    for (auto& s : streams) {
        s->Run();
    }
    Serve(streams, 500);
    for (unsigned channel = 0; channel < 6; ++channel) {
        ExpectRenderPattern(channel);
    }
    for (auto& s : streams) {
        if (s->capture) {
            ExpectCapturePattern(*s);
        } else if (GetParam() == Mode::Event) {
            // A packet per 10 ms of the device's clock, each with its event.
            ULONG count = 0;
            ASSERT_EQ(s->packets->GetPacketCount(&count), STATUS_SUCCESS);
            EXPECT_NEAR(count, 50u, 3u);
            EXPECT_EQ(s->events, count);
        }
    }
    for (auto& s : streams) {
        s->Close();
        EXPECT_EQ(s->port.outstanding, 0);
    }
    PFDO_EXTENSION usb = UsbExtension();
    for (const auto& fifos : ClientRouterTestAccess::ClientFifos(usb->DeviceState->Engine)[CLIENT_SLOT_WAVERT]) {
        for (PFRAME_FIFO fifo : fifos) {
            EXPECT_EQ(fifo, nullptr);
        }
    }
    for (const CHILD_PERIOD_ENTRY& entry : usb->DeviceState->PeriodEntries) {
        EXPECT_EQ(entry.Callback, nullptr);
    }
    EXPECT_EQ(machine.GetKernel().GetPool().OutstandingCount(PELTO_TAG_STREAM), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothModes, WaveRtStreamTest, ::testing::Values(Mode::Position, Mode::Event),
                         [](const auto& info) { return info.param == Mode::Position ? "Position" : "Event"; });

// Nothing of a stream is left with the USB driver: no FIFO, no callback.
void ExpectUsbTablesClear(PFDO_EXTENSION usb)
{
    for (const auto& fifos : ClientRouterTestAccess::ClientFifos(usb->DeviceState->Engine)[CLIENT_SLOT_WAVERT]) {
        for (PFRAME_FIFO fifo : fifos) {
            EXPECT_EQ(fifo, nullptr);
        }
    }
    for (const CHILD_PERIOD_ENTRY& entry : usb->DeviceState->PeriodEntries) {
        EXPECT_EQ(entry.Callback, nullptr);
    }
}

CMiniportWaveRTStream* Object(const EngineStream& s)
{
    return static_cast<CMiniportWaveRTStream*>(s.stream);
}

struct RateCase {
    ULONG rate;
    ULONG chunk;
    ULONG captureChunk;
    ULONG extraFrames;
    ULONG fillLimit;
};

TEST_F(WaveRtStreamFixture, EngineChunksFollowTheStreamRate)
{
    const RateCase cases[] = {
        {44100, 441, 221, 44, 1323},   {48000, 480, 240, 48, 1440},   {88200, 882, 441, 88, 2646},
        {96000, 960, 480, 96, 2880},   {176400, 1764, 882, 176, 5292}, {192000, 1920, 960, 192, 5760},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.rate);
        SetDeviceRate(c.rate);
        auto s = Open(false, 0, Mode::Position, c.rate);
        ASSERT_EQ(s->status, STATUS_SUCCESS);
        EXPECT_EQ(Object(*s)->RenderChunkFrames(), c.chunk);
        EXPECT_EQ(Object(*s)->CaptureChunkFrames(), c.captureChunk);
        EXPECT_EQ(Object(*s)->ExtraBytes(), c.extraFrames * kBlock);
        EXPECT_EQ(Object(*s)->FillLimitFrames(), c.fillLimit);
    }
}

TEST_F(WaveRtStreamFixture, BufferWithNotificationChecksItsPacketsAndRegistersOnce)
{
    auto s = Open(false, 1, Mode::Position);
    ASSERT_EQ(s->status, STATUS_SUCCESS);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // A stream without notifications has no period to signal.
    EXPECT_EQ(s->stream->RegisterNotificationEvent(&event), STATUS_INSUFFICIENT_RESOURCES);
    ULONG count = 0;
    EXPECT_EQ(s->packets->GetPacketCount(&count), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(s->packets->SetWritePacket(0, 0, 0), STATUS_NOT_SUPPORTED);
    s->Close();

    auto n = Open(false, 1, Mode::Position);
    n->stream->FreeAudioBuffer(n->mdl, n->size);
    n->mdl = nullptr;
    PMDL mdl = nullptr;
    ULONG size = 0;
    ULONG offset = 0;
    MEMORY_CACHING_TYPE cache;
    EXPECT_EQ(n->stream->AllocateBufferWithNotification(7, 9600, &mdl, &size, &offset, &cache), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(n->stream->AllocateBufferWithNotification(0, 9600, &mdl, &size, &offset, &cache), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(n->stream->AllocateBufferWithNotification(2, 0, &mdl, &size, &offset, &cache), STATUS_UNSUCCESSFUL);
    // Packets of less than a frame would make a period of none.
    EXPECT_EQ(n->stream->AllocateBufferWithNotification(4, 16, &mdl, &size, &offset, &cache), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(n->port.outstanding, 0);
    ASSERT_EQ(n->stream->AllocateBufferWithNotification(2, 9600, &mdl, &size, &offset, &cache), STATUS_SUCCESS);
    EXPECT_EQ(size, 9600u);
    EXPECT_EQ(Object(*n)->NotificationPeriodMs(), 12u);
    ASSERT_EQ(n->stream->RegisterNotificationEvent(&event), STATUS_SUCCESS);
    EXPECT_EQ(Object(*n)->RenderChunkFrames(), 600u);
    EXPECT_EQ(Object(*n)->ExtraBytes(), 0u);
    EXPECT_EQ(n->stream->RegisterNotificationEvent(&event), STATUS_UNSUCCESSFUL);
    KEVENT other;
    KeInitializeEvent(&other, NotificationEvent, FALSE);
    EXPECT_EQ(n->stream->UnregisterNotificationEvent(&other), STATUS_NOT_FOUND);
    EXPECT_EQ(n->stream->UnregisterNotificationEvent(&event), STATUS_SUCCESS);
    n->stream->FreeBufferWithNotification(mdl, size);
    n->Close();
    ExpectUsbTablesClear(UsbExtension());
}

// A page allocation that comes back short, or not at all, fails the
// allocation and leaves neither pages nor a FIFO behind.
TEST_F(WaveRtStreamFixture, AShortOrFailedPageAllocationFailsWhole)
{
    struct Case {
        const char* what;
        ULONG shortBy;
        bool fail;
        bool notification;
    };
    const Case cases[] = {
        {"short, position", 4096, false, false},
        {"short, notification", 8, false, true},
        {"none, position", 0, true, false},
        {"none, notification", 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = Open(true, 2, Mode::Position);
        s->stream->FreeAudioBuffer(s->mdl, s->size);
        s->mdl = nullptr;
        s->port.shortBy = c.shortBy;
        s->port.failPages = c.fail;
        PMDL mdl = nullptr;
        ULONG size = 0;
        ULONG offset = 0;
        MEMORY_CACHING_TYPE cache;
        EXPECT_EQ(c.notification ? s->stream->AllocateBufferWithNotification(2, 9600, &mdl, &size, &offset, &cache)
                                 : s->stream->AllocateAudioBuffer(38400, &mdl, &size, &offset, &cache),
                  STATUS_UNSUCCESSFUL);
        EXPECT_EQ(s->port.outstanding, 0);
        ExpectUsbTablesClear(UsbExtension());
        // A running stream without a buffer moves nothing.
        s->Run();
        KSAUDIO_POSITION position{1, 1};
        EXPECT_EQ(s->stream->GetPosition(&position), STATUS_SUCCESS);
        EXPECT_EQ(position.PlayOffset, 0u);
        EXPECT_EQ(position.WriteOffset, 0u);
    }
    EXPECT_EQ(machine.GetKernel().GetPool().OutstandingCount(PELTO_TAG_STREAM), 0u);
}

// A stream that goes without freeing its buffer or unregistering its event
// (a closed handle, a removal) takes its FIFO and callback from the USB
// driver before its memory goes, while the USB driver keeps streaming.
TEST_F(WaveRtStreamFixture, AStreamReleasedWhileRunningLeavesNothingWithTheUsbDriver)
{
    std::vector<std::unique_ptr<EngineStream>> streams;
    for (bool capture : {false, true}) {
        streams.push_back(Open(capture, 1, Mode::Event));
        ASSERT_EQ(streams.back()->status, STATUS_SUCCESS);
        streams.back()->Run();
    }
    Serve(streams, 100);
    for (auto& s : streams) {
        EXPECT_GT(s->events, 0u);
        if (s->reads != nullptr) {
            s->reads->Release();
        }
        s->packets->Release();
        s->stream->Release();
        s->stream = nullptr;
    }
    ExpectUsbTablesClear(UsbExtension());
    machine.GetKernel().GetClock().AdvanceMs(50);
    EXPECT_EQ(machine.GetKernel().GetPool().OutstandingCount(PELTO_TAG_STREAM), 0u);
    for (auto& s : streams) {
        EXPECT_EQ(s->port.outstanding, 0);
        s->mdl = nullptr;
    }
}

TEST_F(WaveRtStreamFixture, PacketNumbersFollowTheLinearPosition)
{
    auto render = Open(false, 0, Mode::Event);
    auto capture = Open(true, 0, Mode::Event);
    ASSERT_EQ(render->status, STATUS_SUCCESS);
    ASSERT_EQ(capture->status, STATUS_SUCCESS);
    ULONG packet = 0;
    DWORD flags = 0;
    ULONG64 counter = 0;
    BOOL more = FALSE;
    EXPECT_EQ(capture->reads->GetReadPacket(&packet, &flags, &counter, &more), STATUS_INVALID_DEVICE_STATE);

    render->Fill(0);
    render->Step(KSSTATE_ACQUIRE);
    render->Step(KSSTATE_PAUSE);
    EXPECT_EQ(render->packets->SetWritePacket(1, 0, 0), STATUS_DATA_OVERRUN);
    EXPECT_EQ(render->packets->SetWritePacket(0, 0, 0), STATUS_SUCCESS);
    render->Step(KSSTATE_RUN);
    render->running = true;
    EXPECT_EQ(render->packets->SetWritePacket(0, 0, 0), STATUS_DATA_LATE_ERROR);
    EXPECT_EQ(render->packets->SetWritePacket(1, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(render->packets->SetWritePacket(1, 0, 0), STATUS_SUCCESS);
    render->lastWritten = 1;

    capture->Run();
    EXPECT_EQ(capture->reads->GetReadPacket(&packet, &flags, &counter, &more), STATUS_DEVICE_NOT_READY);
    std::vector<std::unique_ptr<EngineStream>> streams;
    streams.push_back(std::move(render));
    streams.push_back(std::move(capture));
    Serve(streams, 300);
    const ULONG packetBytes = streams[0]->size / 4;
    for (auto& s : streams) {
        SCOPED_TRACE(s->capture ? "capture" : "render");
        ULONG count = 0;
        ASSERT_EQ(s->packets->GetPacketCount(&count), STATUS_SUCCESS);
        EXPECT_GE(count, 10u);
        // Whole packets only, and a query moves nothing: capture has
        // written up to the count, render has handed the FIFO the packet in
        // progress and the one after it.
        KSAUDIO_POSITION position{};
        ASSERT_EQ(s->stream->GetPosition(&position), STATUS_SUCCESS);
        ULONG after = 0;
        ASSERT_EQ(s->packets->GetPacketCount(&after), STATUS_SUCCESS);
        EXPECT_EQ(after, count);
        EXPECT_EQ(position.WriteOffset, ULONGLONG{(s->capture ? after : after + 2) % 4} * packetBytes);
    }
    // Once read, the same packet is not ready again before the next period.
    auto& capture2 = streams[1];
    if (capture2->reads->GetReadPacket(&packet, &flags, &counter, &more) == STATUS_SUCCESS) {
        EXPECT_EQ(capture2->reads->GetReadPacket(&packet, &flags, &counter, &more), STATUS_DEVICE_NOT_READY);
    }
    ExpectCapturePattern(*streams[1]);
}

// The frames a stream at `rate` plays in `ticks` of the performance counter.
ULONGLONG FramesIn(LONGLONG ticks, ULONG rate)
{
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    return static_cast<ULONGLONG>(ticks) * rate / static_cast<ULONGLONG>(frequency.QuadPart);
}

LONGLONG Counter()
{
    return KeQueryPerformanceCounter(nullptr).QuadPart;
}

ULONGLONG Presented(EngineStream& s)
{
    KSAUDIO_PRESENTATION_POSITION position{};
    EXPECT_EQ(s.packets->GetOutputStreamPresentationPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<LONGLONG>(position.u64QPCPosition), Counter());
    return position.u64PositionInBlocks;
}

// A run, a pause, a run: the presentation position follows the device's
// clock while the stream runs and stands while it is paused; the device
// goes on with the very frame the position stood at; capture packets are
// stamped on the device's clock, never later than they are read; PAUSE
// leaves nothing in either FIFO.
TEST_F(WaveRtStreamFixture, PauseAndResumeKeepTimestampsAndPositionsOnTheDeviceClock)
{
    constexpr ULONG kRate = 48000;
    constexpr ULONG kPacketFrames = 480;
    std::vector<std::unique_ptr<EngineStream>> streams;
    streams.push_back(Open(false, 0, Mode::Event));
    streams.push_back(Open(true, 0, Mode::Event));
    EngineStream& render = *streams[0];
    EngineStream& capture = *streams[1];
    ASSERT_EQ(render.status, STATUS_SUCCESS);
    ASSERT_EQ(capture.status, STATUS_SUCCESS);
    capture.stamps = true;
    // While the stream runs the position moves with the clock, frame for
    // frame, from where it stood at `from` (taken once the device streams).
    auto expectOnTheClock = [&](int ms) {
        const LONGLONG from = Counter();
        const ULONGLONG at = Presented(render);
        for (int t = 0; t < ms; t += 10) {
            Serve(streams, 10);
            EXPECT_NEAR(static_cast<double>(Presented(render)), static_cast<double>(at + FramesIn(Counter() - from, kRate)), 1.0);
        }
        return at;
    };
    for (auto& s : streams) {
        s->Run();
    }
    const LONGLONG firstRun = Counter();
    Serve(streams, 50);
    expectOnTheClock(250);

    render.Step(KSSTATE_PAUSE);
    capture.Step(KSSTATE_PAUSE);
    for (auto& s : streams) {
        ASSERT_NE(Object(*s)->Fifo(), nullptr);
        EXPECT_EQ(FifoReadAvailable(Object(*s)->Fifo()), 0) << (s->capture ? "capture" : "render");
    }
    const LONGLONG pause = Counter();
    const ULONGLONG pausedAt = Presented(render);
    EXPECT_LE(pausedAt, FramesIn(pause - firstRun, kRate));
    Serve(streams, 100);
    EXPECT_EQ(Presented(render), pausedAt);
    const ULONG capturedPackets = capture.nextRead;
    EXPECT_NE(capture.reads->GetReadPacket(&capture.lastPacket, &capture.lastFlags, &capture.lastCounter, &capture.more),
              STATUS_SUCCESS);

    capture.Step(KSSTATE_RUN);
    render.Step(KSSTATE_RUN);
    render.WriteNext();
    const LONGLONG secondRun = Counter();
    Serve(streams, 50);
    // The device's last frames: the first run, the pause's silence, and the
    // second run from the frame the position stood at, none lost or repeated.
    const std::vector<std::int32_t> played = firstDevice.PlaybackLastFrames(0);
    size_t resumed = played.size();
    while (resumed > 0 && played[resumed - 1] != 0) {
        --resumed;
    }
    ASSERT_LT(resumed, played.size());
    ASSERT_GT(resumed, 0u);
    const std::vector<std::int32_t> after(played.begin() + static_cast<std::ptrdiff_t>(resumed), played.end());
    ASSERT_GT(after.size(), 1000u);
    EXPECT_EQ(after[0], sim::CountingSample(pausedAt + 1, 0)) << "the device goes on at frame " << sim::DecodeCounting(after[0]).frame;
    ExpectCountingPlayback(after, 0);
    const ULONGLONG resumedAt = expectOnTheClock(250);
    EXPECT_GE(resumedAt, pausedAt);
    EXPECT_LE(resumedAt, pausedAt + FramesIn(Counter() - secondRun, kRate));

    // Capture: each packet is stamped with the instant the device sampled
    // its first frame (its counting pattern says which frame that is), on
    // one clock across the pause, and none later than it was read.
    ASSERT_GT(capture.nextRead, capturedPackets + 20);
    ASSERT_EQ(capture.stampsRead.size(), capture.nextRead);
    // A run's first packet is stamped from the frames the USB driver handed
    // over, which it gets a millisecond of frames at a time: the two runs
    // agree to within that, a run's packets with its first to the frame.
    std::optional<double> offsets[2];
    for (const auto& stamp : capture.stampsRead) {
        SCOPED_TRACE(stamp.packet);
        EXPECT_LE(static_cast<LONGLONG>(stamp.counter), stamp.readAt);
        const double sampled = static_cast<double>(static_cast<LONGLONG>(stamp.counter) - firstRun) * kRate / 1e7;
        const double deviceFrame = sim::DecodeCounting(capture.captured.at(2 * ULONGLONG{stamp.packet} * kPacketFrames) >> 8).frame;
        std::optional<double>& offset = offsets[stamp.packet < capturedPackets ? 0 : 1];
        if (!offset) {
            offset = sampled - deviceFrame;
        }
        EXPECT_NEAR(sampled - deviceFrame, *offset, 1.0);
    }
    ASSERT_TRUE(offsets[0] && offsets[1]);
    EXPECT_NEAR(*offsets[1], *offsets[0], kRate / 1000.0);
    // The pattern within each run; the device counted on during the pause.
    const auto split = capture.captured.begin() + 2 * static_cast<std::ptrdiff_t>(capturedPackets * kPacketFrames);
    ExpectCountingCapture(std::vector<LONG>(capture.captured.begin(), split), 0);
    ExpectCountingCapture(std::vector<LONG>(split, capture.captured.end()), 0);
    EXPECT_EQ(capture.events, capture.nextRead);
    ULONG count = 0;
    ASSERT_EQ(render.packets->GetPacketCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(render.events, count);
}

// The device's last frames of output `channel` hold the counting pattern with
// at most one run of silence, and the pattern goes on after it with the next
// frame: no frame lost or repeated. Returns the silent frames.
size_t SilenceInPattern(const std::vector<std::int32_t>& played, unsigned channel)
{
    size_t start = 0;
    while (start < played.size() && played[start] == 0) {
        ++start;
    }
    if (start == played.size()) {
        ADD_FAILURE() << "nothing played";
        return played.size();
    }
    std::vector<std::int32_t> pattern;
    size_t silence = 0;
    for (size_t f = start; f < played.size(); ++f) {
        if (played[f] == 0) {
            ++silence;
        } else {
            pattern.push_back(played[f]);
        }
    }
    ExpectCountingPlayback(pattern, channel);
    return silence;
}

// A device whose clock runs off its nominal rate, as every crystal does a
// little (at 48 kHz 500 ppm come to a frame in 42 ms). Once the streams have
// heard a second of the device, the presentation position stays within a
// frame of a line at the device's rate, and so again at once after a pause
// (the stream keeps what it learnt of the device). Capture packets are
// stamped with their first frame's sampling instant within a frame of a line
// at the device's rate: the USB driver hands capture over a period at a time
// at the end of a 1 ms URB, and the count of handed frames alone lags the
// device by a pattern of up to a URB's frames that slides as the device
// drifts; the device's count of what it still holds makes it whole.
struct ClockOffsetCase {
    ULONG rate;
    int ppm;
};

class DeviceClockOffsetTest : public WaveRtStreamFixture, public ::testing::WithParamInterface<ClockOffsetCase> {
protected:
    // How far values stray from the best line at the device's rate: half
    // the spread of their distances from any one such line.
    struct Stray {
        double least = 1e18;
        double most = -1e18;
        void Add(double distance)
        {
            least = std::min(least, distance);
            most = std::max(most, distance);
        }
        double Frames() const { return (most - least) / 2; }
    };

    // The device frame a capture sample carries (channel 0 of endpoint 0).
    static double FrameAt(const EngineStream& capture, ULONGLONG frame)
    {
        return static_cast<double>(sim::DecodeCounting(capture.captured.at(2 * frame) >> 8).frame);
    }

    // The stamps of the capture packets read since `firstStamp` against the
    // frames the device sampled first in them, from counter value `from`.
    // Packets that begin in silence tell no frame and are left out.
    Stray StampStray(const EngineStream& capture, size_t firstStamp, LONGLONG from, double deviceRate,
                     ULONG packetFrames)
    {
        Stray stamps;
        for (size_t i = firstStamp; i < capture.stampsRead.size(); ++i) {
            const auto& stamp = capture.stampsRead[i];
            EXPECT_LE(static_cast<LONGLONG>(stamp.counter), stamp.readAt);
            const ULONGLONG first = ULONGLONG{stamp.packet} * packetFrames;
            if (capture.captured.at(2 * first + 1) == 0) {
                continue;
            }
            const double sampled = static_cast<double>(static_cast<LONGLONG>(stamp.counter) - from) * deviceRate / 1e7;
            stamps.Add(sampled - FrameAt(capture, first));
        }
        return stamps;
    }
};

TEST_P(DeviceClockOffsetTest, PositionsAndStampsFollowADeviceClockOffItsNominalRate)
{
    const ULONG rate = GetParam().rate;
    const ULONG packetFrames = rate / 100;
    const double deviceRate = rate * (1.0 + GetParam().ppm * 1e-6);
    firstDevice.SetClockOffsetPpm(GetParam().ppm);
    if (rate != 48000) {
        SetDeviceRate(rate);
    }
    std::vector<std::unique_ptr<EngineStream>> streams;
    streams.push_back(Open(false, 0, Mode::Event, rate));
    streams.push_back(Open(true, 0, Mode::Event, rate));
    EngineStream& render = *streams[0];
    EngineStream& capture = *streams[1];
    ASSERT_EQ(render.status, STATUS_SUCCESS);
    ASSERT_EQ(capture.status, STATUS_SUCCESS);
    capture.stamps = true;
    // Over `ms` of serving: the presentation position against the device's
    // clock, and the stamps of the capture packets read meanwhile.
    auto strayOver = [&](int ms) {
        const LONGLONG from = Counter();
        const size_t firstStamp = capture.stampsRead.size();
        Stray position;
        for (int t = 0; t < ms; t += 10) {
            Serve(streams, 10);
            const double device = static_cast<double>(Counter() - from) * deviceRate / 1e7;
            position.Add(static_cast<double>(Presented(render)) - device);
        }
        EXPECT_GT(capture.stampsRead.size(), firstStamp + static_cast<size_t>(ms / 20));
        return std::pair{position.Frames(), StampStray(capture, firstStamp, from, deviceRate, packetFrames).Frames()};
    };
    for (auto& s : streams) {
        s->Run();
    }
    Serve(streams, 1000);
    const auto [position, stamps] = strayOver(2000);
    EXPECT_LE(position, 1.0) << "presentation position";
    EXPECT_LE(stamps, 1.0) << "capture stamps";

    for (auto& s : streams) {
        s->Step(KSSTATE_PAUSE);
    }
    Serve(streams, 100);
    capture.Step(KSSTATE_RUN);
    render.Step(KSSTATE_RUN);
    render.WriteNext();
    Serve(streams, 20);
    const auto [resumedPosition, resumedStamps] = strayOver(500);
    EXPECT_LE(resumedPosition, 1.0) << "presentation position after the pause";
    EXPECT_LE(resumedStamps, 1.0) << "capture stamps after the pause";

    // Nothing lost on the way: the pattern both ways, an event per packet.
    SilenceInPattern(firstDevice.PlaybackLastFrames(0), 0);
    EXPECT_EQ(capture.events, capture.nextRead);
    ULONG count = 0;
    ASSERT_EQ(render.packets->GetPacketCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(render.events, count);
}

INSTANTIATE_TEST_SUITE_P(RatesAndOffsets, DeviceClockOffsetTest,
                         ::testing::Values(ClockOffsetCase{48000, 500}, ClockOffsetCase{48000, -500},
                                           ClockOffsetCase{44100, 500}, ClockOffsetCase{44100, -500},
                                           ClockOffsetCase{192000, 500}, ClockOffsetCase{192000, -500}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + (info.param.ppm > 0 ? "Fast500" : "Slow500");
                         });

// Capture packets the host misses on the bus: one packet in error, or whole
// URBs the device never answered (the USB driver retires those). The stream
// puts in silence of the length the device made meanwhile, so every frame
// after the loss sits where the device's clock puts it (the capture
// position is whole), the stamps stay on a line at the device's rate
// through the loss, and only the lost frames are silent.
struct LostCaptureCase {
    const char* name;
    sim::PacketFault fault;
    std::uint32_t packets;
};

class LostCaptureTest : public DeviceClockOffsetTest {};

TEST_F(LostCaptureTest, APacketOrUrbLostOnTheBusIsSilenceOfItsLengthAndTheStreamKeepsTheDeviceClock)
{
    constexpr ULONG kRate = 48000;
    constexpr ULONG kPacketFrames = kRate / 100;
    const LostCaptureCase cases[] = {
        {"a packet in error", sim::PacketFault::TransactionError, 1},
        {"URBs the device never answered", sim::PacketFault::NoResponse, 12},
    };
    for (const LostCaptureCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<EngineStream>> streams;
        streams.push_back(Open(true, 0, Mode::Event, kRate));
        EngineStream& capture = *streams[0];
        ASSERT_EQ(capture.status, STATUS_SUCCESS);
        capture.stamps = true;
        capture.Run();
        Serve(streams, 500);
        const ULONGLONG lostBefore = UsbExtension()->DeviceState->Engine->Counters.CaptureLostFrames;
        const LONGLONG from = Counter();
        const size_t firstStamp = capture.stampsRead.size();
        firstDevice.InjectPacketErrors(sim::kCaptureEndpoint, c.packets, c.fault);
        Serve(streams, 300);
        const ULONGLONG lost = UsbExtension()->DeviceState->Engine->Counters.CaptureLostFrames - lostBefore;
        EXPECT_GE(lost, c.packets * (kRate / 8000));

        // Every frame is the device's frame for its place or silence, and
        // the silence is the lost frames, in one run.
        const ULONGLONG frames = capture.captured.size() / 2;
        ASSERT_GT(frames, 30 * kPacketFrames);
        const double first = FrameAt(capture, 0);
        ULONGLONG silent = 0;
        ULONGLONG runs = 0;
        for (ULONGLONG f = 0; f < frames; ++f) {
            if (capture.captured[2 * f + 1] == 0) {
                runs += f == 0 || capture.captured[2 * f - 1] != 0;
                ++silent;
                continue;
            }
            ASSERT_EQ(FrameAt(capture, f), first + static_cast<double>(f)) << "frame " << f;
        }
        EXPECT_EQ(silent, lost);
        EXPECT_EQ(runs, 1u);
        // The stamps from before the loss to after it on one line at the
        // device's rate.
        EXPECT_GT(capture.stampsRead.size(), firstStamp + 25);
        EXPECT_LE(StampStray(capture, firstStamp, from, kRate, kPacketFrames).Frames(), 1.0);
        EXPECT_EQ(capture.events, capture.nextRead);
        capture.Close();
    }
}

// Position mode, Windows polling every 10 ms on a machine that now and then
// holds a poll up by 40 ms: the late poll costs at most those 40 ms of
// audio, the pattern goes on without a lost frame, and within a second the
// frames in flight are back where they were, late poll after late poll.
TEST_F(WaveRtStreamFixture, ALatePollCostsOnlyTheAudioItCouldNotDeliverAndTheCushionComesBack)
{
    auto s = Open(false, 0, Mode::Position);
    ASSERT_EQ(s->status, STATUS_SUCCESS);
    s->Run();
    PFRAME_FIFO fifo = Object(*s)->Fifo();
    ASSERT_NE(fifo, nullptr);
    std::vector<std::unique_ptr<EngineStream>> one;
    one.push_back(std::move(s));
    EngineStream& stream = *one[0];
    // Polls every 10 ms for `ms`; the least and most the FIFO holds after a poll.
    auto poll = [&](int ms) {
        std::pair<int32_t, int32_t> range{INT32_MAX, 0};
        for (int t = 0; t < ms; t += 10) {
            machine.GetKernel().GetClock().AdvanceMs(10);
            stream.Service();
            const int32_t held = FifoReadAvailable(fifo);
            range = {std::min(range.first, held), std::max(range.second, held)};
        }
        return range;
    };
    poll(500);
    const auto before = poll(200);
    // Never more than the fill limit and a chunk with its extra millisecond.
    EXPECT_LE(before.second, static_cast<int32_t>(1440 + 528));
    EXPECT_GT(before.first, 0);
    const double lateFrames = 40 * 48.0;
    std::vector<size_t> costs;
    for (int late = 0; late < 10; ++late) {
        SCOPED_TRACE(late);
        machine.GetKernel().GetClock().AdvanceMs(50);
        stream.Service();
        machine.GetKernel().GetClock().AdvanceMs(30);
        stream.Service();
        const size_t silence = SilenceInPattern(firstDevice.PlaybackLastFrames(0), 0);
        EXPECT_LE(static_cast<double>(silence), lateFrames);
        costs.push_back(silence);
        poll(1000);
        const auto after = poll(200);
        EXPECT_TRUE(after.first >= before.first && after.second <= before.second)
            << "held after a poll: " << after.first << " to " << after.second << ", before " << before.first << " to "
            << before.second;
    }
    // The tenth late poll costs no more than the first (give or take where
    // in a URB it fell).
    EXPECT_LE(costs.back(), costs.front() + 256) << costs.front();
}

// Content ids on the render streams of two endpoints: each endpoint's
// miniport keeps the mix its port's DRM services (IDrmPort2) compute for
// its streams, replaces it when an id changes and drops it when its stream
// goes; two ids mix into the most restrictive rights of both.
TEST_F(WaveRtStreamFixture, ContentIdsGiveTheMixedRightsTheDrmPortComputesAndAStreamLeavingRecomputesThem)
{
    platform::portcls::DrmContent& drm = platform::portcls::DrmContent::Instance();
    const size_t liveBefore = drm.Live();
    const DRMRIGHTS copyProtect{TRUE, 0, FALSE};
    const DRMRIGHTS noDigitalOut{FALSE, 0, TRUE};
    const ULONG protectedId = drm.Create(copyProtect);
    const ULONG digitalId = drm.Create(noDigitalOut);

    PMINIPORTWAVERT miniports[2] = {Miniport(false, 0), Miniport(false, 1)};
    std::vector<std::unique_ptr<EngineStream>> streams;
    std::vector<PDRMAUDIOSTREAM> drmStreams;
    for (ULONG e = 0; e < 2; ++e) {
        streams.push_back(std::make_unique<EngineStream>(miniports[e], e, false, Mode::Event, 48000));
        ASSERT_EQ(streams.back()->status, STATUS_SUCCESS);
        PVOID drmStream = nullptr;
        ASSERT_EQ(streams.back()->stream->QueryInterface(IID_IDrmAudioStream, &drmStream), STATUS_SUCCESS);
        drmStreams.push_back(static_cast<PDRMAUDIOSTREAM>(drmStream));
    }
    auto mixedOf = [&](ULONG e) { return static_cast<CMiniportWaveRT*>(miniports[e]); };
    auto expectRights = [&](ULONG e, BOOL copy, BOOL digital) {
        SCOPED_TRACE(e);
        const DRMRIGHTS rights = mixedOf(e)->MixedDrmRights();
        EXPECT_EQ(rights.CopyProtect, copy);
        EXPECT_EQ(rights.DigitalOutputDisable, digital);
        DRMRIGHTS fromPort{};
        ASSERT_EQ(drm.Rights(mixedOf(e)->MixedContentId(), &fromPort), STATUS_SUCCESS);
        EXPECT_EQ(fromPort.CopyProtect, copy);
        EXPECT_EQ(fromPort.DigitalOutputDisable, digital);
    };
    EXPECT_EQ(drmStreams[0]->SetContentId(protectedId, &copyProtect), STATUS_SUCCESS);
    EXPECT_EQ(drmStreams[1]->SetContentId(digitalId, &noDigitalOut), STATUS_SUCCESS);
    expectRights(0, TRUE, FALSE);
    expectRights(1, FALSE, TRUE);
    EXPECT_EQ(drm.Live(), liveBefore + 4);  // two contents, two mixes

    // A new id replaces the old mix; id 0 is the default rights.
    const ULONG firstMix = mixedOf(0)->MixedContentId();
    EXPECT_EQ(drmStreams[0]->SetContentId(0, nullptr), STATUS_SUCCESS);
    expectRights(0, FALSE, FALSE);
    EXPECT_NE(mixedOf(0)->MixedContentId(), firstMix);
    EXPECT_EQ(drm.Rights(firstMix, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(drm.Live(), liveBefore + 4);
    // An id the DRM component never gave out is refused; the mix stays.
    EXPECT_EQ(drmStreams[0]->SetContentId(0xFFFFFF, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(drmStreams[0]->SetContentId(protectedId, &copyProtect), STATUS_SUCCESS);
    expectRights(0, TRUE, FALSE);

    // The stream leaving: its endpoint's mix goes, the other's stays.
    drmStreams[0]->Release();
    streams[0].reset();
    EXPECT_EQ(mixedOf(0)->MixedContentId(), 0u);
    EXPECT_EQ(mixedOf(0)->MixedDrmRights().CopyProtect, FALSE);
    expectRights(1, FALSE, TRUE);
    EXPECT_EQ(drm.Live(), liveBefore + 3);

    drmStreams[1]->Release();
    streams[1].reset();
    EXPECT_EQ(drm.Live(), liveBefore + 2);
    for (PMINIPORTWAVERT miniport : miniports) {
        miniport->Release();
    }
    // Both ids mixed: the most restrictive rights of both.
    ULONG both[] = {protectedId, digitalId};
    ULONG mixed = 0;
    ASSERT_EQ(drm.CreateMixed(both, 2, &mixed), STATUS_SUCCESS);
    DRMRIGHTS rights{};
    ASSERT_EQ(drm.Rights(mixed, &rights), STATUS_SUCCESS);
    EXPECT_TRUE(rights.CopyProtect && rights.DigitalOutputDisable);
    for (ULONG id : {mixed, protectedId, digitalId}) {
        EXPECT_EQ(drm.Destroy(id), STATUS_SUCCESS);
    }
    EXPECT_EQ(drm.Live(), liveBefore);
}

// What the stream tells the USB driver, recorded: a child interface that
// keeps every block it is sent.
struct RecordedMessage {
    ULONG message;
    CHILD_MSG_PARAMS params;
};
std::vector<RecordedMessage> g_childMessages;

VOID RecordChildMessage(PVOID, ULONG Message, PCHILD_MSG_PARAMS Params)
{
    g_childMessages.push_back({Message, *Params});
}

// A render and a capture miniport over a device context of our own: with
// the recording child interface, or with none at all.
class OwnChildFixture : public WaveRtStreamFixture {
protected:
    std::unique_ptr<EngineStream> OpenOn(bool withChild, bool capture, Mode mode)
    {
        context = std::make_unique<DEVICE_CONTEXT>();
        if (withChild) {
            context->ChildInterface.MessageDisPatch = RecordChildMessage;
            context->ChildInterface.ChildIndex = 1;
        }
        PWAVERTADAPTER adapter = ReferenceAdapter(WaveRtContext());
        miniport = new (NonPagedPoolNx, PELTO_TAG_WAVE_MINIPORT)
            CMiniportWaveRT(nullptr, adapter, context.get(), capture ? &MicrophoneEndpoint : &SpeakerEndpoint);
        adapter->Release();
        miniport->AddRef();
        auto stream = std::make_unique<EngineStream>(static_cast<PMINIPORTWAVERT>(miniport), 1, capture, mode, 48000);
        return stream;
    }
    void TearDown() override
    {
        if (miniport != nullptr) {
            static_cast<PMINIPORTWAVERT>(miniport)->Release();
        }
        g_childMessages.clear();
    }
    std::unique_ptr<DEVICE_CONTEXT> context;
    CMiniportWaveRT* miniport = nullptr;
};

// The FIFO's registration carries direction, endpoint, pin, channel count,
// the FIFO and the channel count again; its undoing the same block with no
// FIFO and nothing at +24.
TEST_F(OwnChildFixture, TheFifoRegistrationCarriesThePinAndTheChannelCount)
{
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        g_childMessages.clear();
        auto s = OpenOn(true, capture, Mode::Position);
        ASSERT_EQ(s->status, STATUS_SUCCESS);
        s->Close();
        std::vector<CHILD_MSG_PARAMS> fifos;
        for (const RecordedMessage& m : g_childMessages) {
            if (m.message == CHILD_MSG_REGISTER_FIFO) {
                fifos.push_back(m.params);
            }
        }
        ASSERT_EQ(fifos.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(fifos[i].Word0, capture ? 1u : 0u);
            EXPECT_EQ(fifos[i].Word4, 1u);
            EXPECT_EQ(fifos[i].Word8, capture ? 1u : 0u);  // the streaming pin
            EXPECT_EQ(fifos[i].Word12, 2u);
        }
        EXPECT_NE(fifos[0].Quad16, 0u);
        EXPECT_EQ(fifos[0].Quad24, 2u);
        EXPECT_EQ(fifos[1].Quad16, 0u);
        EXPECT_EQ(fifos[1].Quad24, 0u);
        miniport->Release();
        miniport = nullptr;
    }
}

// Without a child interface a stream still gets its buffer in either mode,
// runs, and moves no audio.
TEST_F(OwnChildFixture, WithoutAChildInterfaceStreamsGetTheirBuffersAndMoveNoAudio)
{
    for (Mode mode : {Mode::Position, Mode::Event}) {
        SCOPED_TRACE(mode == Mode::Position ? "position" : "event");
        auto s = OpenOn(false, false, mode);
        ASSERT_EQ(s->status, STATUS_SUCCESS);
        EXPECT_GT(s->size, 0u);
        s->Run();
        machine.GetKernel().GetClock().AdvanceMs(100);
        ULONG count = 0;
        if (mode == Mode::Event) {
            ASSERT_EQ(s->packets->GetPacketCount(&count), STATUS_SUCCESS);
            EXPECT_EQ(count, 0u);
        }
        s->Close();
        EXPECT_EQ(s->port.outstanding, 0);
        miniport->Release();
        miniport = nullptr;
    }
    EXPECT_EQ(machine.GetKernel().GetPool().OutstandingCount(PELTO_TAG_STREAM), 0u);
}

// A rate change as the control panel makes it: a notice, the change through
// the USB driver, a notice. The engine's part is to see the format change,
// find that its streams' rate no longer matches, and reopen them at the
// new one; audio then continues bit-exact.
TEST_F(WaveRtStreamFixture, ARateChangeWhileStreamingIsFollowedByStreamsAtTheNewRate)
{
    HANDLE listenerFilter = OpenFilter(u"WaveSpeaker1");
    platform::audio::EventRegistration listener;
    ASSERT_EQ(engine->EnableEvent(listenerFilter, KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, 0, &listener),
              STATUS_SUCCESS);
    std::vector<std::unique_ptr<EngineStream>> streams;
    for (bool capture : {false, true}) {
        for (ULONG e = 0; e < ENDPOINT_COUNT_PER_KIND; ++e) {
            streams.push_back(Open(capture, e, Mode::Position));
            ASSERT_EQ(streams.back()->status, STATUS_SUCCESS);
            streams.back()->Run();
        }
    }
    Serve(streams, 200);

    const auto here = std::source_location::current();
    auto notice = [&](ULONG command, ULONG newRate, ULONG oldRate) {
        platform::ProcessScope scope(engine->Process());
        const std::vector<std::u16string> links = platform::gateway::InterfaceList(GUID_WAVERT_CONTROL_INTERFACE, false, here);
        ASSERT_EQ(links.size(), 1u);
        void* user = nullptr;
        ASSERT_EQ(platform::gateway::AllocateUserMemory(sizeof(CNTRL_NOTIFY_BLOCK), &user, here), STATUS_SUCCESS);
        CNTRL_NOTIFY_BLOCK block{};
        block.Class = CNTRL_CLASS_GENERAL;
        block.Command = command;
        block.NewSampleRate = newRate;
        block.OldSampleRate = oldRate;
        std::memcpy(user, &block, sizeof(block));
        platform::gateway::OpenParameters parameters;
        parameters.access = 0x0001 | 0x0002;
        parameters.disposition = 1;
        HANDLE control = nullptr;
        ASSERT_EQ(platform::gateway::OpenDevice(links[0], parameters, &control, here), STATUS_SUCCESS);
        ULONG_PTR information = 0;
        EXPECT_EQ(platform::gateway::DeviceControl(control, IOCTL_CNTRL_NOTIFY, user, sizeof(block), user,
                                                   sizeof(block), nullptr, &information, here),
                  STATUS_SUCCESS);
        platform::gateway::Close(control, here);
        platform::gateway::FreeUserMemory(user, here);
    };
    notice(NOTIFY_CMD_FORMAT_CHANGE_BEGIN, 96000, 48000);
    EXPECT_TRUE(engine->TakeEvent(listener));
    PDEVICE_CONTEXT context = WaveRtContext();
    CHILD_MSG_PARAMS force{};
    force.Word0 = 96000;
    SendChildMessage(context->ChildInterface.MessageDisPatch, context->ChildInterface.DispatchContext,
                     CHILD_MSG_FORCE_SAMPLE_RATE, &force);
    ASSERT_EQ(UsbExtension()->DeviceState->Engine->StreamRate, 96000u);
    Serve(streams, 20);
    notice(NOTIFY_CMD_FORMAT_CHANGE_END, 96000, 0);
    EXPECT_TRUE(engine->TakeEvent(listener));

    // The formats read again carry the new rate; the old one is refused.
    for (auto& s : streams) {
        const bool capture = s->capture;
        const ULONG e = s->endpoint;
        s->Close();
        s.reset();
        EXPECT_EQ(Open(capture, e, Mode::Position, 48000)->status, STATUS_NO_MATCH);
        s = Open(capture, e, Mode::Position, 96000);
        ASSERT_EQ(s->status, STATUS_SUCCESS);
        s->Run();
    }
    Serve(streams, 300);
    for (unsigned channel = 0; channel < 6; ++channel) {
        ExpectRenderPattern(channel, false);
    }
    for (auto& s : streams) {
        if (s->capture) {
            ExpectCapturePattern(*s);
        }
        s->Close();
    }
    ExpectUsbTablesClear(UsbExtension());
    EXPECT_EQ(engine->DisableEvent(listenerFilter, listener), STATUS_SUCCESS);
    engine->Close(listenerFilter);
}

// A stream opened and driven through KS as the audio engine opens and
// drives it: pin creation, the state property one state at a time, the
// buffer mapped into the engine's process, positions, events and packets.
struct KsStream {
    KsStream(AudioEngine& audio, HANDLE filterHandle, ULONG pinId, ULONG endpointIndex, bool captureStream,
             Mode streamMode)
        : engine(audio), filter(filterHandle), endpoint(endpointIndex), capture(captureStream), mode(streamMode)
    {
        auto format = GoodFormat(48000);
        std::vector<UCHAR> bytes(reinterpret_cast<UCHAR*>(&format), reinterpret_cast<UCHAR*>(&format) + sizeof(format));
        status = engine.CreatePin(filter, pinId, bytes, &pin);
        if (NT_SUCCESS(status)) {
            status = engine.AllocateBuffer(pin, (mode == Mode::Event ? 1920 : 4800) * kBlock, mode == Mode::Event ? 4 : 0,
                                           &buffer, &size);
        }
        if (NT_SUCCESS(status) && mode == Mode::Event) {
            status = engine.RegisterNotification(pin, &event);
        }
    }
    ~KsStream()
    {
        if (event != nullptr) {
            engine.Close(event);
        }
        if (pin != nullptr) {
            engine.Close(pin);  // PortCls takes the stream down from wherever it is
        }
    }
    void Fill(ULONGLONG linear)
    {
        platform::ProcessScope scope(engine.Process());
        for (; filled < linear + size; filled += kBlock) {
            const ULONGLONG frame = filled / kBlock;
            LONG samples[2] = {RenderSample(frame, 2 * endpoint), RenderSample(frame, 2 * endpoint + 1)};
            std::memcpy(buffer + filled % size, samples, kBlock);
        }
    }
    void Collect(ULONGLONG linear)
    {
        platform::ProcessScope scope(engine.Process());
        for (; taken < linear; taken += kBlock) {
            LONG samples[2];
            std::memcpy(samples, buffer + taken % size, kBlock);
            captured.push_back(samples[0]);
            captured.push_back(samples[1]);
        }
    }
    // Event-mode render: exactly one packet, where the buffer holds it.
    void WritePacket(ULONG packet)
    {
        platform::ProcessScope scope(engine.Process());
        const ULONG packetBytes = size / 4;
        for (ULONG byte = 0; byte < packetBytes; byte += kBlock) {
            const ULONGLONG frame = (ULONGLONG{packet} * packetBytes + byte) / kBlock;
            LONG samples[2] = {RenderSample(frame, 2 * endpoint), RenderSample(frame, 2 * endpoint + 1)};
            std::memcpy(buffer + (packet % 4) * packetBytes + byte, samples, kBlock);
        }
    }
    void WriteNext()
    {
        ULONG count = 0;
        ASSERT_EQ(engine.PacketCount(pin, &count), STATUS_SUCCESS);
        if (count + 1 > lastWritten) {
            EXPECT_EQ(count, lastWritten) << "packets skipped";
            lastWritten = count + 1;
            WritePacket(lastWritten);
            EXPECT_EQ(engine.SetWritePacket(pin, lastWritten), STATUS_SUCCESS);
        }
    }
    void Run()
    {
        const bool packetsOut = mode == Mode::Event && !capture;
        if (packetsOut) {
            WritePacket(0);
        } else if (!capture) {
            Fill(0);
        }
        for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) {
            EXPECT_EQ(engine.SetPinState(pin, state), STATUS_SUCCESS);
        }
        if (packetsOut) {
            EXPECT_EQ(engine.SetWritePacket(pin, 0), STATUS_SUCCESS);
        }
        EXPECT_EQ(engine.SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
        if (packetsOut) {
            lastWritten = 0;
            WriteNext();
        }
    }
    void Service()
    {
        if (mode == Mode::Position) {
            KSAUDIO_POSITION position{};
            ASSERT_EQ(engine.Position(pin, &position), STATUS_SUCCESS);
            const ULONG offset = static_cast<ULONG>(capture ? position.WriteOffset : position.PlayOffset);
            linear += (offset + size - lastOffset) % size;
            lastOffset = offset;
            capture ? Collect(linear) : Fill(linear);
            return;
        }
        if (!engine.TakeHandle(event)) {
            return;
        }
        ++events;
        const ULONG packetBytes = size / 4;
        if (capture) {
            KSRTAUDIO_GETREADPACKET_INFO info{};
            info.MoreData = TRUE;
            while (info.MoreData && engine.GetReadPacket(pin, &info) == STATUS_SUCCESS) {
                EXPECT_EQ(info.PacketNumber, nextRead) << "a packet skipped";
                nextRead = info.PacketNumber + 1;
                Collect(ULONGLONG{nextRead} * packetBytes);
            }
            return;
        }
        WriteNext();
    }

    AudioEngine& engine;
    HANDLE filter;
    ULONG endpoint;
    bool capture;
    Mode mode;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    HANDLE pin = nullptr;
    HANDLE event = nullptr;
    UCHAR* buffer = nullptr;
    ULONG size = 0;
    ULONGLONG linear = 0;
    ULONG lastOffset = 0;
    ULONGLONG filled = 0;
    ULONGLONG taken = 0;
    ULONG lastWritten = 0;
    ULONG nextRead = 0;
    ULONG events = 0;
    std::vector<LONG> captured;
};

TEST_P(WaveRtStreamTest, TheEnginesStreamsThroughKsAreBitExactAndCloseCleanly)
{
    std::vector<HANDLE> filters;
    std::vector<std::unique_ptr<KsStream>> streams;
    for (bool capture : {false, true}) {
        for (ULONG e = 0; e < ENDPOINT_COUNT_PER_KIND; ++e) {
            std::u16string name = (capture ? u"WaveMic" : u"WaveSpeaker") + std::u16string(1, u'1' + e);
            filters.push_back(OpenFilter(name));
            streams.push_back(std::make_unique<KsStream>(*engine, filters.back(), capture ? 1 : 0, e, capture, GetParam()));
            ASSERT_EQ(streams.back()->status, STATUS_SUCCESS) << Narrow(name);
            ASSERT_EQ(streams.back()->size, (GetParam() == Mode::Event ? 1920 : 4800) * kBlock);
        }
    }
    for (auto& s : streams) {
        s->Run();
    }
    for (int ms = 0; ms < 500; ++ms) {
        machine.GetKernel().GetClock().AdvanceMs(1);
        for (auto& s : streams) {
            s->Service();
        }
    }
    for (unsigned channel = 0; channel < 6; ++channel) {
        ExpectRenderPattern(channel);
    }
    for (auto& s : streams) {
        if (s->capture) {
            ExpectCountingCapture(s->captured, s->endpoint);
        } else if (GetParam() == Mode::Event) {
            ULONG count = 0;
            ASSERT_EQ(engine->PacketCount(s->pin, &count), STATUS_SUCCESS);
            EXPECT_NEAR(count, 50u, 3u);
            EXPECT_EQ(s->events, count);
        }
    }
    // Closed while running: the port takes each stream down and frees it.
    streams.clear();
    for (HANDLE filter : filters) {
        engine->Close(filter);
    }
    ExpectUsbTablesClear(UsbExtension());
    EXPECT_EQ(machine.GetKernel().GetPool().OutstandingCount(PELTO_TAG_STREAM), 0u);
}

// The device pulled out under running streams: the engine closes its pins
// afterwards, and nothing of them is left, nor any touch of the gone USB
// driver.
TEST_P(WaveRtStreamTest, UnplugWithStreamsRunningLeavesNothingOnceTheyClose)
{
    platform::ViolationCapture violations;
    HANDLE speaker = OpenFilter(u"WaveSpeaker2");
    HANDLE mic = OpenFilter(u"WaveMic3");
    std::vector<std::unique_ptr<KsStream>> streams;
    streams.push_back(std::make_unique<KsStream>(*engine, speaker, 0, 1, false, GetParam()));
    streams.push_back(std::make_unique<KsStream>(*engine, mic, 1, 2, true, GetParam()));
    for (auto& s : streams) {
        ASSERT_EQ(s->status, STATUS_SUCCESS);
        s->Run();
    }
    for (int ms = 0; ms < 100; ++ms) {
        machine.GetKernel().GetClock().AdvanceMs(1);
        for (auto& s : streams) {
            s->Service();
        }
    }
    machine.Usb().Unplug(ports[0]);
    machine.GetKernel().GetClock().AdvanceMs(20);
    streams.clear();
    engine->Close(speaker);
    engine->Close(mic);
    for (ULONG tag : kDriverTags) {
        EXPECT_EQ(machine.GetKernel().GetPool().OutstandingCount(tag), 0u) << std::hex << tag;
    }
    for (const auto& violation : violations.Violations()) {
        ADD_FAILURE() << violation.rule << ": " << violation.message << " [" << violation.caller << "]";
    }
}

// A disable asks first, and PortCls refuses it while pins are open; once
// the engine closes them the child goes and comes back with its endpoints.
TEST_P(WaveRtStreamTest, DisableIsRefusedWhileStreamsRunAndSucceedsOnceTheyClose)
{
    HANDLE speaker = OpenFilter(u"WaveSpeaker1");
    auto stream = std::make_unique<KsStream>(*engine, speaker, 0, 0, false, GetParam());
    ASSERT_EQ(stream->status, STATUS_SUCCESS);
    stream->Run();
    for (int ms = 0; ms < 30; ++ms) {
        machine.GetKernel().GetClock().AdvanceMs(1);
        stream->Service();
    }
    platform::DeviceNode* child = ChildNode();
    ASSERT_NE(child, nullptr);
    EXPECT_NE(machine.Pnp().DisableDevice(*child), STATUS_SUCCESS);
    for (int ms = 0; ms < 100; ++ms) {
        machine.GetKernel().GetClock().AdvanceMs(1);
        stream->Service();
    }
    ExpectRenderPattern(0);
    stream.reset();
    engine->Close(speaker);
    ASSERT_EQ(machine.Pnp().DisableDevice(*child), STATUS_SUCCESS);
    EXPECT_EQ(machine.GetKernel().GetPool().OutstandingCount(PELTO_TAG_STREAM), 0u);
    ASSERT_EQ(machine.Pnp().EnableDevice(*child), STATUS_SUCCESS);
    EXPECT_EQ(engine->FindEndpoints().size(), 6u);
}

// Sleep and resume under running streams, then the engine closes them:
// nothing is left and nothing complains.
TEST_P(WaveRtStreamTest, SleepAndResumeWithStreamsRunningLeavesNothingOnceTheyClose)
{
    platform::ViolationCapture violations;
    HANDLE speaker = OpenFilter(u"WaveSpeaker1");
    HANDLE mic = OpenFilter(u"WaveMic1");
    std::vector<std::unique_ptr<KsStream>> streams;
    streams.push_back(std::make_unique<KsStream>(*engine, speaker, 0, 0, false, GetParam()));
    streams.push_back(std::make_unique<KsStream>(*engine, mic, 1, 0, true, GetParam()));
    for (auto& s : streams) {
        ASSERT_EQ(s->status, STATUS_SUCCESS);
        s->Run();
    }
    for (int ms = 0; ms < 50; ++ms) {
        machine.GetKernel().GetClock().AdvanceMs(1);
        for (auto& s : streams) {
            s->Service();
        }
    }
    ASSERT_EQ(machine.Sleep(), STATUS_SUCCESS);
    machine.GetKernel().GetClock().AdvanceMs(20);
    ASSERT_EQ(machine.Resume(), STATUS_SUCCESS);
    for (int ms = 0; ms < 50; ++ms) {
        machine.GetKernel().GetClock().AdvanceMs(1);
        for (auto& s : streams) {
            s->Service();
        }
    }
    streams.clear();
    engine->Close(speaker);
    engine->Close(mic);
    ExpectUsbTablesClear(UsbExtension());
    EXPECT_EQ(machine.GetKernel().GetPool().OutstandingCount(PELTO_TAG_STREAM), 0u);
    for (const auto& violation : violations.Violations()) {
        ADD_FAILURE() << violation.rule << ": " << violation.message << " [" << violation.caller << "]";
    }
}

}  // namespace
