// PortCls and KS as an adapter driver and the audio engine see them: a small
// adapter driver with one WaveRT (render) and one topology filter on a root
// device, read and driven by the audio-engine stand-in through the gateway.
#include <portcls.h>

#include "audio_engine.h"
#include "drm_content.h"
#include "machine.h"
#include "pnp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using platform::audio::AudioEngine;
using platform::audio::GuidText;

constexpr ULONG kTag = platform::MakeTag("PcTs");
DEFINE_GUID(kJackName, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);

// What the test driver saw, in order.
struct Record {
    std::vector<std::string> calls;
    bool leaveIntersectionToPort = false;
    LONG liveObjects = 0;          // miniports and streams alive
    ULONG streamFormatSize = 0;    // FormatSize of the last NewStream's format
    bool streamHadAttributes = false;
    PPORT wavePort = nullptr;      // not referenced: valid while started
    PPORT topologyPort = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
};
Record g_record;

// Counts itself among the live objects.
struct Counted {
    Counted() { InterlockedIncrement(&g_record.liveObjects); }
    ~Counted() { InterlockedDecrement(&g_record.liveObjects); }
};

//
// The WaveRT miniport: a render pin with an audio range and its attribute
// list, a bridge pin, PROPOSEDATAFORMAT and the format-change event.
//
NTSTATUS ProposeHandler(PPCPROPERTY_REQUEST request);
NTSTATUS FormatChangeHandler(PPCEVENT_REQUEST request);

const KSATTRIBUTE kModeAttribute = {sizeof(KSATTRIBUTE), 0, STATICGUIDOF(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)};
PKSATTRIBUTE kModeAttributes[] = {const_cast<PKSATTRIBUTE>(&kModeAttribute)};
KSATTRIBUTE_LIST kModeAttributeList = {1, kModeAttributes};
KSDATARANGE_AUDIO kRenderRange = {
    {{sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO),
      STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM), STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)}},
    2, 16, 32, 8000, 192000};
PKSDATARANGE kRenderRanges[] = {&kRenderRange.DataRange, reinterpret_cast<PKSDATARANGE>(&kModeAttributeList)};
KSDATARANGE kAnalogRange = {{sizeof(KSDATARANGE), 0, 0, 0, STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO),
                             STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG), STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}};
PKSDATARANGE kAnalogRanges[] = {&kAnalogRange};

const PCPROPERTY_ITEM kWaveProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, ProposeHandler},
};
const PCEVENT_ITEM kWaveEvents[] = {
    {&KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT,
     FormatChangeHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(kWaveAutomation, kWaveProperties, kWaveEvents);

const PCPIN_DESCRIPTOR kWavePins[] = {
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, SIZEOF_ARRAY(kRenderRanges), kRenderRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
      &KSCATEGORY_AUDIO, nullptr, {}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, SIZEOF_ARRAY(kAnalogRanges), kAnalogRanges, KSPIN_DATAFLOW_OUT,
      KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr, {}}},
};
const PCCONNECTION_DESCRIPTOR kWaveConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
const PCFILTER_DESCRIPTOR kWaveFilter = {0, &kWaveAutomation, sizeof(PCPIN_DESCRIPTOR), SIZEOF_ARRAY(kWavePins),
                                         kWavePins, sizeof(PCNODE_DESCRIPTOR), 0, nullptr,
                                         SIZEOF_ARRAY(kWaveConnections), kWaveConnections, 0, nullptr};

// A stream these tests only create and close: its operations are never reached.
class TestStream : public CUnknown, public IMiniportWaveRTStream, Counted {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(TestStream);
    STDMETHODIMP SetFormat(PKSDATAFORMAT) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP SetState(KSSTATE) override { return STATUS_SUCCESS; }
    STDMETHODIMP GetPosition(PKSAUDIO_POSITION) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP AllocateAudioBuffer(ULONG, PMDL*, ULONG*, ULONG*, MEMORY_CACHING_TYPE*) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(VOID) FreeAudioBuffer(PMDL, ULONG) override {}
    STDMETHODIMP_(VOID) GetHWLatency(PKSRTAUDIO_HWLATENCY) override {}
    STDMETHODIMP GetPositionRegister(PVOID) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP GetClockRegister(PVOID) override { return STATUS_NOT_SUPPORTED; }
};

STDMETHODIMP TestStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveRTStream)) {
        *Interface = static_cast<PMINIPORTWAVERTSTREAM>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

class TestWaveMiniport : public CUnknown, public IMiniportWaveRT, Counted {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(TestWaveMiniport);
    ~TestWaveMiniport() override
    {
        if (m_events != nullptr) {
            m_events->Release();
        }
    }

    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* Description) override
    {
        g_record.calls.push_back("wave.GetDescription");
        *Description = const_cast<PPCFILTER_DESCRIPTOR>(&kWaveFilter);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                       ULONG OutputBufferLength, PVOID ResultantFormat,
                                       PULONG ResultantFormatLength) override
    {
        g_record.calls.push_back("wave.DataRangeIntersection");
        if (g_record.leaveIntersectionToPort) {
            return STATUS_NOT_IMPLEMENTED;
        }
        if (OutputBufferLength == 0) {
            *ResultantFormatLength = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
            return STATUS_BUFFER_OVERFLOW;
        }
        if (OutputBufferLength < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
        format.DataFormat = *MatchingDataRange;
        format.DataFormat.FormatSize = sizeof(format);
        format.DataFormat.Flags = 0;
        format.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 48000 * 8, 8, 32, 22};
        format.WaveFormatExt.Samples.wValidBitsPerSample = 24;
        format.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
        format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        std::memcpy(ResultantFormat, &format, sizeof(format));
        *ResultantFormatLength = sizeof(format);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) override
    {
        g_record.calls.push_back("wave.Init");
        PVOID events = nullptr;
        if (NT_SUCCESS(Port->QueryInterface(IID_IPortEvents, &events))) {
            m_events = static_cast<PPORTEVENTS>(events);
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                           PKSDATAFORMAT DataFormat) override
    {
        g_record.calls.push_back(std::string("wave.NewStream ") + (Capture ? "capture" : "render"));
        g_record.streamFormatSize = DataFormat->FormatSize;
        g_record.streamHadAttributes = (DataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) != 0;
        auto* stream = new (NonPagedPoolNx, kTag) TestStream(nullptr);
        if (stream == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        *Stream = stream;
        stream->AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription) override { return STATUS_SUCCESS; }

    PPORTEVENTS m_events = nullptr;
};

STDMETHODIMP TestWaveMiniport::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveRT)) {
        *Interface = static_cast<PMINIPORTWAVERT>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS ProposeHandler(PPCPROPERTY_REQUEST request)
{
    g_record.calls.push_back("wave.Propose");
    if (request->InstanceSize < sizeof(ULONG) || request->ValueSize < KSDATAFORMAT_WAVEFORMATEX_MINIMUM_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* format = static_cast<PKSDATAFORMAT_WAVEFORMATEX>(request->Value);
    return format->WaveFormatEx.nSamplesPerSec == 48000 ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

NTSTATUS FormatChangeHandler(PPCEVENT_REQUEST request)
{
    auto* miniport = static_cast<TestWaveMiniport*>(static_cast<PMINIPORTWAVERT>(request->MajorTarget));
    switch (request->Verb) {
    case PCEVENT_VERB_ADD:
        g_record.calls.push_back("event.Add");
        miniport->m_events->AddEventToEventList(request->EventEntry);
        return STATUS_SUCCESS;
    case PCEVENT_VERB_REMOVE:
        g_record.calls.push_back("event.Remove");
        return STATUS_SUCCESS;
    default:
        return STATUS_SUCCESS;
    }
}

//
// The topology miniport: a bridge pin to the wave filter, a speaker jack.
//
KSDATARANGE kTopologyRanges[] = {kAnalogRange};
PKSDATARANGE kTopologyRangePointers[] = {&kTopologyRanges[0]};
GUID g_jackCategory = KSNODETYPE_SPEAKER;  // changed by a test after GetDescription
PCPIN_DESCRIPTOR g_topologyPins[] = {
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kTopologyRangePointers, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE,
      &KSCATEGORY_AUDIO, nullptr, {}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kTopologyRangePointers, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE,
      &g_jackCategory, &kJackName, {}}},
};
const PCNODE_DESCRIPTOR kTopologyNodes[] = {{0, nullptr, &KSNODETYPE_DAC, nullptr}};
const PCCONNECTION_DESCRIPTOR kTopologyConnections[] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};
const PCFILTER_DESCRIPTOR kTopologyFilter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), SIZEOF_ARRAY(g_topologyPins),
                                             g_topologyPins, sizeof(PCNODE_DESCRIPTOR), SIZEOF_ARRAY(kTopologyNodes),
                                             kTopologyNodes, SIZEOF_ARRAY(kTopologyConnections), kTopologyConnections,
                                             0, nullptr};

class TestTopologyMiniport : public CUnknown, public IMiniportTopology, Counted {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(TestTopologyMiniport);

    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* Description) override
    {
        g_record.calls.push_back("topology.GetDescription");
        *Description = const_cast<PPCFILTER_DESCRIPTOR>(&kTopologyFilter);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override
    {
        g_record.calls.push_back("topology.Init");
        return STATUS_SUCCESS;
    }
};

STDMETHODIMP TestTopologyMiniport::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportTopology)) {
        *Interface = static_cast<PMINIPORTTOPOLOGY>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

//
// The adapter driver.
//
NTSTATUS InstallFilter(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST Resources, REFCLSID portClass,
                       PUNKNOWN miniport, PCWSTR name, PPORT* port)
{
    NTSTATUS status = PcNewPort(port, portClass);
    if (NT_SUCCESS(status)) {
        status = (*port)->Init(DeviceObject, Irp, miniport, nullptr, Resources);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(DeviceObject, name, *port);
    }
    miniport->Release();
    return status;
}

NTSTATUS TestStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList)
{
    auto* wave = new (NonPagedPoolNx, kTag) TestWaveMiniport(nullptr);
    auto* topology = new (NonPagedPoolNx, kTag) TestTopologyMiniport(nullptr);
    wave->AddRef();
    topology->AddRef();
    PPORT wavePort = nullptr;
    PPORT topologyPort = nullptr;
    NTSTATUS status = InstallFilter(DeviceObject, Irp, ResourceList, CLSID_PortWaveRT, wave, u"Wave", &wavePort);
    NTSTATUS topologyStatus = InstallFilter(DeviceObject, Irp, ResourceList, CLSID_PortTopology, topology, u"Topo",
                                            &topologyPort);
    if (NT_SUCCESS(status) && NT_SUCCESS(topologyStatus)) {
        status = PcRegisterPhysicalConnection(DeviceObject, wavePort, 1, topologyPort, 0);
    }
    g_record.wavePort = wavePort;
    g_record.topologyPort = topologyPort;
    g_record.fdo = DeviceObject;
    // The registrations hold the ports.
    if (wavePort != nullptr) {
        wavePort->Release();
    }
    if (topologyPort != nullptr) {
        topologyPort->Release();
    }
    return NT_SUCCESS(status) ? topologyStatus : status;
}

NTSTATUS TestAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    return PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, TestStartDevice, 4, 0);
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return PcInitializeAdapterDriver(DriverObject, RegistryPath, TestAddDevice);
}

class PortClsTest : public ::testing::Test {
protected:
    PortClsTest()
    {
        g_record = {};
        g_jackCategory = KSNODETYPE_SPEAKER;
        machine.AddDriverBinding({u"PCTEST\\ADAPTER", u"PcTest", TestDriverEntry});
        node = machine.AddRootDevice({u"PcTest", {u"PCTEST\\ADAPTER"}, {}, {}});
    }

    std::u16string Only(const GUID& category)
    {
        auto links = engine->FilterLinks(category);
        return links.size() == 1 ? links.front() : u"";
    }

    // The wave filter, opened.
    HANDLE OpenWave()
    {
        HANDLE filter = nullptr;
        EXPECT_EQ(engine->OpenFilter(Only(KSCATEGORY_RENDER), &filter), STATUS_SUCCESS);
        return filter;
    }

    std::vector<UCHAR> Format48k()
    {
        HANDLE filter = OpenWave();
        std::vector<UCHAR> format;
        EXPECT_EQ(engine->Intersect(filter, 0, AudioEngine::ClientRange(), &format), STATUS_SUCCESS);
        engine->Close(filter);
        return format;
    }

    platform::Machine machine;
    platform::DeviceNode* node = nullptr;
    std::unique_ptr<AudioEngine> engine = std::make_unique<AudioEngine>();
};

TEST_F(PortClsTest, PortInitCallsMiniportInitThenGetDescriptionAndListsFiltersByCategory)
{
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->State(), platform::DeviceNodeState::Started);
    EXPECT_EQ(g_record.calls, (std::vector<std::string>{"wave.Init", "wave.GetDescription", "topology.Init",
                                                        "topology.GetDescription"}));
    EXPECT_EQ(engine->FilterLinks(KSCATEGORY_AUDIO).size(), 2u);
    EXPECT_TRUE(Only(KSCATEGORY_RENDER).ends_with(u"\\Wave"));
    EXPECT_TRUE(Only(KSCATEGORY_REALTIME).ends_with(u"\\Wave"));
    EXPECT_TRUE(Only(KSCATEGORY_TOPOLOGY).ends_with(u"\\Topo"));
    EXPECT_TRUE(engine->FilterLinks(KSCATEGORY_CAPTURE).empty());
}

TEST_F(PortClsTest, EngineFollowsThePhysicalConnectionToTheJackAndAgreesOnAFormat)
{
    auto endpoints = engine->FindEndpoints();
    ASSERT_EQ(endpoints.size(), 1u);
    const auto& endpoint = endpoints.front();
    EXPECT_EQ(endpoint.kind, platform::audio::EndpointKind::Render);
    EXPECT_EQ(endpoint.wave.name, u"Wave");
    EXPECT_EQ(endpoint.topology.name, u"Topo");
    EXPECT_EQ(endpoint.jackPin, 1u);
    EXPECT_EQ(endpoint.jackCategory, KSNODETYPE_SPEAKER);
    EXPECT_EQ(endpoint.jackName, GuidText(kJackName));
    ASSERT_EQ(endpoint.wave.pins.size(), 2u);
    EXPECT_EQ(endpoint.wave.pins[0].rangeAttributeCounts, std::vector<ULONG>{1});
    EXPECT_EQ(endpoint.wave.pins[1].connectedPin, 0u);
    EXPECT_EQ(endpoint.topology.pins[0].connectedPin, 1u);  // both ends answer
    EXPECT_EQ(endpoint.topology.nodes, std::vector<GUID>{KSNODETYPE_DAC});
    EXPECT_EQ(endpoint.topology.connections.size(), 2u);
    // The miniport intersects first; its own handler judges the proposal.
    EXPECT_EQ(endpoint.formatStatus, STATUS_SUCCESS);
    ASSERT_EQ(endpoint.format.size(), sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
    EXPECT_NE(std::find(g_record.calls.begin(), g_record.calls.end(), "wave.DataRangeIntersection"),
              g_record.calls.end());
    EXPECT_NE(std::find(g_record.calls.begin(), g_record.calls.end(), "wave.Propose"), g_record.calls.end());
}

TEST_F(PortClsTest, PropertiesFollowTheSizeQueryConvention)
{
    HANDLE filter = OpenWave();
    struct Case {
        const char* what;
        ULONG id;
        ULONG pin;
        ULONG flags;
        GUID set;
        ULONG valueLength;  // ~0u: the size the first query answered
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"size query", KSPROPERTY_PIN_DATARANGES, 0, KSPROPERTY_TYPE_GET, KSPROPSETID_Pin, 0, STATUS_BUFFER_OVERFLOW},
        {"short buffer", KSPROPERTY_PIN_DATARANGES, 0, KSPROPERTY_TYPE_GET, KSPROPSETID_Pin, 16,
         STATUS_BUFFER_TOO_SMALL},
        {"whole value", KSPROPERTY_PIN_DATARANGES, 0, KSPROPERTY_TYPE_GET, KSPROPSETID_Pin, ~0u, STATUS_SUCCESS},
        {"pin beyond the filter", KSPROPERTY_PIN_DATAFLOW, 2, KSPROPERTY_TYPE_GET, KSPROPSETID_Pin, 4,
         STATUS_INVALID_PARAMETER},
        {"set of a read-only property", KSPROPERTY_PIN_DATAFLOW, 0, KSPROPERTY_TYPE_SET, KSPROPSETID_Pin, 4,
         STATUS_INVALID_DEVICE_REQUEST},
        {"two verbs at once", KSPROPERTY_PIN_DATAFLOW, 0, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, KSPROPSETID_Pin,
         4, STATUS_INVALID_PARAMETER},
        {"unknown set", 0, 0, KSPROPERTY_TYPE_GET, kJackName, 4, STATUS_NOT_FOUND},
        {"no physical connection", KSPROPERTY_PIN_PHYSICALCONNECTION, 0, KSPROPERTY_TYPE_GET, KSPROPSETID_Pin, 0,
         STATUS_NOT_FOUND},
    };
    ULONG size = 0;
    for (const Case& c : cases) {
        KSP_PIN request{};
        request.Property.Set = c.set;
        request.Property.Id = c.id;
        request.Property.Flags = c.flags;
        request.PinId = c.pin;
        const ULONG length = c.valueLength == ~0u ? size : c.valueLength;
        std::vector<UCHAR> value(length);
        ULONG returned = 0;
        NTSTATUS status = engine->Property(filter, {reinterpret_cast<UCHAR*>(&request), sizeof(request)},
                                           value.data(), length, &returned);
        EXPECT_EQ(status, c.expected) << c.what;
        if (status == STATUS_BUFFER_OVERFLOW) {
            size = returned;
        }
        if (status == STATUS_SUCCESS && c.id == KSPROPERTY_PIN_DATARANGES) {
            EXPECT_EQ(returned, size) << c.what;
        }
    }
    // KSMULTIPLE_ITEM, the 88-byte range, its list of one 24-byte attribute.
    EXPECT_EQ(size, 8u + 88u + 8u + 24u);

    // Basic support of an item whose handler does not answer it: PortCls tells the access.
    KSP_PIN support{};
    support.Property = {{{KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_BASICSUPPORT}}};
    KSPROPERTY_DESCRIPTION description{};
    ULONG returned = 0;
    ASSERT_EQ(engine->Property(filter, {reinterpret_cast<UCHAR*>(&support), sizeof(support)}, &description,
                               sizeof(description), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(description.AccessFlags, static_cast<ULONG>(KSPROPERTY_TYPE_SET));
    EXPECT_EQ(std::count(g_record.calls.begin(), g_record.calls.end(), "wave.Propose"), 0);
    engine->Close(filter);
}

TEST_F(PortClsTest, PortIntersectsByItselfWhenTheMiniportLeavesIt)
{
    g_record.leaveIntersectionToPort = true;
    HANDLE filter = OpenWave();
    std::vector<UCHAR> format;
    ASSERT_EQ(engine->Intersect(filter, 0, AudioEngine::ClientRange(), &format), STATUS_SUCCESS);
    ASSERT_EQ(format.size(), KSDATAFORMAT_WAVEFORMATEX_MINIMUM_SIZE);
    WAVEFORMATEX wave;
    std::memcpy(&wave, format.data() + sizeof(KSDATAFORMAT), sizeof(wave));
    // The highest both ranges allow.
    EXPECT_EQ(wave.nChannels, 2);
    EXPECT_EQ(wave.wBitsPerSample, 32);
    EXPECT_EQ(wave.nSamplesPerSec, 192000u);
    EXPECT_EQ(wave.nBlockAlign, 8);

    // A client range of another major type meets nothing.
    auto range = AudioEngine::ClientRange();
    reinterpret_cast<PKSDATARANGE>(range.data())->MajorFormat = kJackName;
    EXPECT_EQ(engine->Intersect(filter, 0, range, &format), STATUS_NO_MATCH);
    // A range that claims more bytes than it brings.
    range = AudioEngine::ClientRange();
    reinterpret_cast<PKSDATARANGE>(range.data())->FormatSize = 4096;
    EXPECT_EQ(engine->Intersect(filter, 0, range, &format), STATUS_INVALID_BUFFER_SIZE);
    engine->Close(filter);
}

TEST_F(PortClsTest, PortKeepsTheDescriptorItWasGiven)
{
    // The miniport reuses its descriptor after GetDescription; the filter does not change.
    g_jackCategory = KSNODETYPE_LINE_CONNECTOR;
    auto endpoints = engine->FindEndpoints();
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(endpoints.front().jackCategory, KSNODETYPE_SPEAKER);
}

TEST_F(PortClsTest, PinInstancesAreCountedAndRefusedBeyondTheirLimit)
{
    std::vector<UCHAR> format = Format48k();
    // The format, then its attribute list (8-byte aligned): one mode attribute.
    std::vector<UCHAR> withMode = format;
    reinterpret_cast<PKSDATAFORMAT>(withMode.data())->Flags |= KSDATAFORMAT_ATTRIBUTES;
    withMode.resize((withMode.size() + 7) & ~size_t{7});
    KSMULTIPLE_ITEM list{sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE), 1};
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE mode{{sizeof(mode), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE},
                                                AUDIO_SIGNALPROCESSINGMODE_RAW};
    withMode.insert(withMode.end(), reinterpret_cast<UCHAR*>(&list), reinterpret_cast<UCHAR*>(&list) + sizeof(list));
    withMode.insert(withMode.end(), reinterpret_cast<UCHAR*>(&mode), reinterpret_cast<UCHAR*>(&mode) + sizeof(mode));

    HANDLE filter = OpenWave();
    HANDLE pin = nullptr;
    ASSERT_EQ(engine->CreatePin(filter, 0, withMode, &pin), STATUS_SUCCESS);
    EXPECT_EQ(g_record.streamFormatSize, sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
    EXPECT_TRUE(g_record.streamHadAttributes);
    EXPECT_EQ(g_record.calls.back(), "wave.NewStream render");

    HANDLE second = nullptr;
    EXPECT_EQ(engine->CreatePin(filter, 0, format, &second), STATUS_INSUFFICIENT_RESOURCES);
    KSP_PIN instances{};
    instances.Property = {{{KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET}}};
    KSPIN_CINSTANCES counts{};
    ULONG returned = 0;
    ASSERT_EQ(engine->Property(filter, {reinterpret_cast<UCHAR*>(&instances), sizeof(instances)}, &counts,
                               sizeof(counts), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(counts.PossibleCount, 1u);
    EXPECT_EQ(counts.CurrentCount, 1u);

    // Refusals: the bridge pin, a format of another kind, a list longer than the request.
    EXPECT_EQ(engine->CreatePin(filter, 1, format, &second), STATUS_INVALID_DEVICE_REQUEST);
    std::vector<UCHAR> foreign = format;
    reinterpret_cast<PKSDATAFORMAT>(foreign.data())->MajorFormat = kJackName;
    EXPECT_EQ(engine->CreatePin(filter, 0, foreign, &second), STATUS_NO_MATCH);
    std::vector<UCHAR> truncated = withMode;
    truncated.resize(truncated.size() - 8);
    EXPECT_EQ(engine->CreatePin(filter, 0, truncated, &second), STATUS_INVALID_BUFFER_SIZE);

    const LONG live = g_record.liveObjects;
    engine->Close(pin);
    EXPECT_EQ(g_record.liveObjects, live - 1);  // the stream went with its pin
    ASSERT_EQ(engine->CreatePin(filter, 0, format, &pin), STATUS_SUCCESS);
    // A filter whose pin is still open closes after it: the pin holds it.
    engine->Close(filter);
    engine->Close(pin);
    EXPECT_EQ(g_record.liveObjects, live - 1);
}

TEST_F(PortClsTest, EnabledEventsFireThroughThePortsListUntilDisabled)
{
    HANDLE filter = OpenWave();
    platform::audio::EventRegistration registration;
    ASSERT_EQ(engine->EnableEvent(filter, KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, 0, &registration),
              STATUS_SUCCESS);
    EXPECT_EQ(g_record.calls.back(), "event.Add");

    PVOID events = nullptr;
    ASSERT_EQ(g_record.wavePort->QueryInterface(IID_IPortEvents, &events), STATUS_SUCCESS);
    auto* portEvents = static_cast<PPORTEVENTS>(events);
    GUID set = KSEVENTSETID_PinCapsChange;
    portEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 1, FALSE, KSNODE_ANY);
    EXPECT_FALSE(engine->TakeEvent(registration));  // another pin
    portEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, KSNODE_ANY);
    EXPECT_TRUE(engine->TakeEvent(registration));

    platform::audio::EventRegistration unknown;
    EXPECT_EQ(engine->EnableEvent(filter, kJackName, 0, 0, &unknown), STATUS_NOT_FOUND);

    ASSERT_EQ(engine->DisableEvent(filter, registration), STATUS_SUCCESS);
    EXPECT_EQ(g_record.calls.back(), "event.Remove");
    portEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, KSNODE_ANY);
    portEvents->Release();

    // An event left enabled goes with its filter's close.
    ASSERT_EQ(engine->EnableEvent(filter, KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, 0, &registration),
              STATUS_SUCCESS);
    engine->Close(filter);
}

TEST_F(PortClsTest, UnregisteringASubdeviceTakesItsInterfacesAndConnectionsAway)
{
    PVOID unregister = nullptr;
    ASSERT_EQ(g_record.topologyPort->QueryInterface(IID_IUnregisterSubdevice, &unregister), STATUS_SUCCESS);
    const LONG live = g_record.liveObjects;
    EXPECT_EQ(static_cast<PUNREGISTERSUBDEVICE>(unregister)->UnregisterSubdevice(g_record.fdo, g_record.topologyPort),
              STATUS_SUCCESS);
    static_cast<PUNREGISTERSUBDEVICE>(unregister)->Release();  // the port goes here
    EXPECT_EQ(g_record.liveObjects, live - 1);                 // and its miniport with it
    EXPECT_TRUE(engine->FilterLinks(KSCATEGORY_TOPOLOGY).empty());
    // The wave filter remains, without its connection: no endpoint.
    EXPECT_TRUE(engine->FindEndpoints().empty());
    EXPECT_EQ(engine->FilterLinks(KSCATEGORY_RENDER).size(), 1u);
}

TEST_F(PortClsTest, UnregisteringAPhysicalConnectionLeavesBothFilters)
{
    PVOID unregister = nullptr;
    ASSERT_EQ(g_record.wavePort->QueryInterface(IID_IUnregisterPhysicalConnection, &unregister), STATUS_SUCCESS);
    auto* connections = static_cast<PUNREGISTERPHYSICALCONNECTION>(unregister);
    // Only the connection as registered (from, pin, to, pin) matches.
    EXPECT_EQ(connections->UnregisterPhysicalConnection(g_record.fdo, g_record.topologyPort, 0, g_record.wavePort, 1),
              STATUS_NOT_FOUND);
    EXPECT_EQ(connections->UnregisterPhysicalConnection(g_record.fdo, g_record.wavePort, 1, g_record.topologyPort, 0),
              STATUS_SUCCESS);
    connections->Release();
    EXPECT_TRUE(engine->FindEndpoints().empty());
    EXPECT_EQ(engine->FilterLinks(KSCATEGORY_AUDIO).size(), 2u);
}

TEST_F(PortClsTest, StopAndStartRegisterTheFiltersAgainAndRemoveReleasesEverything)
{
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(machine.Pnp().RebalanceDevice(*node), STATUS_SUCCESS);
        EXPECT_EQ(g_record.liveObjects, 2) << "cycle " << cycle;
        EXPECT_EQ(engine->FindEndpoints().size(), 1u);
    }
    ASSERT_EQ(machine.Pnp().DisableDevice(*node), STATUS_SUCCESS);
    EXPECT_EQ(g_record.liveObjects, 0);
    EXPECT_TRUE(engine->FilterLinks(KSCATEGORY_AUDIO).empty());
    ASSERT_EQ(machine.Pnp().EnableDevice(*node), STATUS_SUCCESS);
    EXPECT_EQ(engine->FindEndpoints().size(), 1u);
}

TEST_F(PortClsTest, OpenFiltersHoldTheDeviceUntilTheyClose)
{
    HANDLE filter = OpenWave();
    // A stop or removal that asks first is refused while a filter is open...
    EXPECT_NE(machine.Pnp().DisableDevice(*node), STATUS_SUCCESS);
    EXPECT_NE(machine.Pnp().RebalanceDevice(*node), STATUS_SUCCESS);
    EXPECT_EQ(node->State(), platform::DeviceNodeState::Started);
    // ...and one that does not ask waits for the close before REMOVE.
    machine.UnplugRootDevice(*node);
    EXPECT_EQ(g_record.liveObjects, 2);
    engine->Close(filter);
    EXPECT_EQ(g_record.liveObjects, 0);
}

TEST_F(PortClsTest, PortTableMakesTheKnownPortsOnly)
{
    PPORT port = nullptr;
    EXPECT_EQ(PcNewPort(&port, kJackName), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(port, nullptr);
    ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    PVOID topology = nullptr;
    EXPECT_EQ(port->QueryInterface(IID_IPortTopology, &topology), STATUS_SUCCESS);
    static_cast<PPORTTOPOLOGY>(topology)->Release();
    PVOID wave = nullptr;
    EXPECT_NE(port->QueryInterface(IID_IPortWaveRT, &wave), STATUS_SUCCESS);
    port->Release();
}

}  // namespace

namespace {

// The WaveRT port's DRM services: a mix carries the most restrictive rights
// of its parts, id 0 the default rights, an id never given out is refused,
// and a destroyed id is gone. The topology port has none.
TEST_F(PortClsTest, TheWaveRtPortsDrmServicesMixContentIdsIntoTheMostRestrictiveRights)
{
    platform::portcls::DrmContent& content = platform::portcls::DrmContent::Instance();
    const size_t live = content.Live();
    const ULONG copy = content.Create({TRUE, 0, FALSE});
    const ULONG digital = content.Create({FALSE, 0, TRUE});
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveRT), STATUS_SUCCESS);
    PVOID drm = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IDrmPort2, &drm), STATUS_SUCCESS);
    auto* drmPort = static_cast<PDRMPORT2>(drm);
    struct Case {
        std::vector<ULONG> ids;
        NTSTATUS status;
        BOOL copyProtect;
        BOOL digitalOutputDisable;
    };
    const Case cases[] = {
        {{}, STATUS_SUCCESS, FALSE, FALSE},
        {{0}, STATUS_SUCCESS, FALSE, FALSE},
        {{copy}, STATUS_SUCCESS, TRUE, FALSE},
        {{0, digital}, STATUS_SUCCESS, FALSE, TRUE},
        {{copy, digital}, STATUS_SUCCESS, TRUE, TRUE},
        {{copy, 0x7FFFFFFF}, STATUS_INVALID_PARAMETER, FALSE, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ids.size());
        std::vector<ULONG> ids = c.ids;
        ULONG mixed = 0;
        ASSERT_EQ(drmPort->CreateContentMixed(ids.data(), static_cast<ULONG>(ids.size()), &mixed), c.status);
        if (!NT_SUCCESS(c.status)) {
            continue;
        }
        DRMRIGHTS rights{};
        ASSERT_EQ(drmPort->GetContentRights(mixed, &rights), STATUS_SUCCESS);
        EXPECT_EQ(rights.CopyProtect, c.copyProtect);
        EXPECT_EQ(rights.DigitalOutputDisable, c.digitalOutputDisable);
        EXPECT_EQ(drmPort->DestroyContent(mixed), STATUS_SUCCESS);
        EXPECT_EQ(drmPort->GetContentRights(mixed, &rights), STATUS_INVALID_PARAMETER);
    }
    drmPort->Release();
    port->Release();
    EXPECT_EQ(content.Destroy(copy), STATUS_SUCCESS);
    EXPECT_EQ(content.Destroy(digital), STATUS_SUCCESS);
    EXPECT_EQ(content.Live(), live);

    ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    EXPECT_NE(port->QueryInterface(IID_IDrmPort2, &drm), STATUS_SUCCESS);
    port->Release();
}

}  // namespace
