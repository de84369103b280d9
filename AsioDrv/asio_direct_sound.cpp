// AsioDirectSound: the IASIO methods. The per-period work is in asio_worker.cpp.
#include "asio_direct_sound.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr char kDriverName[] = "Lumo i2";
constexpr char kClockName[] = "Lumo i2 Clock";
constexpr char kChannelPrefix[] = "Lumo i2 ";
constexpr long kDriverVersion = 2;
// The host's getErrorMessage buffer holds 124 characters with the null.
constexpr size_t kErrorTextMax = 123;

constexpr long kMinBufferSize = 32;
constexpr long kMaxBufferSize = 2048;
constexpr long kDefaultBufferSize = 256;
constexpr double kRates[] = {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};

constexpr char kOpenBusy[] = "Open ASIO failed: Could not open HW driver:  Asio is running!?\n";
constexpr char kOpenNone[] = "Open ASIO failed: Could not open HW driver: no hardware!?\n";
constexpr char kOpenOther[] = "Open ASIO failed: Could not open HW driver:  HOP\n";
constexpr char kBadBufferSize[] = "ASIO Open Fails: createBuffers fail... bufferSize not allowed";
constexpr char kSetSysLatencyFailed[] = "ASIO Open Fails: createBuffers fail... SetSysLatency";

// Names of the first device's channels: format and number, by direction.
struct ChannelName {
    const char* format;
    int number;
};
constexpr ChannelName kInputNames[CNTRL_CHANNELS] = {
    {"%s HW %d", 1}, {"%s HW %d", 2}, {"%s selecable Loopback %d", 3},
    {"%s selecable Loopback %d", 4}, {"%s Loopback %d", 5}, {"%s Loopback %d", 6},
};
constexpr ChannelName kOutputNames[CNTRL_CHANNELS] = {
    {"%s Line %d", 1}, {"%s Line %d", 2}, {"%s Headphone %d", 3},
    {"%s Headphone %d", 4}, {"%s VC out %d", 5}, {"%s VC out %d", 6},
};

// Also what getBufferSize offers: the driver clamps anything else, and a
// host running a size the driver does not run would see a reset per period.
bool IsOfferedBufferSize(long frames)
{
    return frames >= kMinBufferSize && frames <= kMaxBufferSize && (frames & (frames - 1)) == 0;
}

bool IsOfferedRate(double rate)
{
    return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates);
}

std::atomic<AsioDirectSound*> g_current{nullptr};

}  // namespace

CUnknown* CreateAsioDirectSound(LPUNKNOWN pUnkOuter, HRESULT* phr)
{
    return new (std::nothrow) AsioDirectSound(pUnkOuter, phr);
}

AsioDirectSound* AsioDirectSound::Current()
{
    return g_current.load();
}

AsioDirectSound::AsioDirectSound(LPUNKNOWN pUnk, HRESULT* phr) : CUnknown(pUnk), m_errorText(kDriverName)
{
    g_current.store(this);
    *phr = S_OK;
}

AsioDirectSound::~AsioDirectSound()
{
    OutputDebugStringA("~Destructor \n");
    // A pipe message being handled for this object ends first; none follows.
    AsioPipeObjectGuard going(this);
    // The USB driver sees the heartbeat stop before the channels go; with
    // no page mapped there is no one to tell.
    if (AsioStatusPageMapped()) {
        AsioStatusSetAlive(false);
        Sleep(10);
    }
    StopWorker();
    if (m_port != nullptr) {
        CloseHandle(m_port);
        m_port = nullptr;
    }
    if (m_readyEvent != nullptr) {
        CloseHandle(m_readyEvent);
        m_readyEvent = nullptr;
    }
    if (m_deviceOpen) {
        stop();
        disposeBuffers();
        AsioDeviceClose();
        m_deviceOpen = false;
    }
    // A newer object may have taken the place: its pointer stays.
    AsioDirectSound* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

HRESULT STDMETHODCALLTYPE AsioDirectSound::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    // Hosts ask for IASIO by the driver's class id.
    if (ppv != nullptr && riid == CLSID_Lumoi2Asio) {
        *ppv = static_cast<IASIO*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

void AsioDirectSound::AppendError(const char* message)
{
    m_errorText += message;
    // The prefix stays; the oldest messages behind it go first.
    const size_t prefix = sizeof(kDriverName) - 1;
    if (m_errorText.size() > kErrorTextMax) {
        m_errorText.erase(prefix, m_errorText.size() - kErrorTextMax);
    }
}

void AsioDirectSound::ReadDeviceState()
{
    const ULONG frames = AsioDeviceGetBufferSize();
    if (frames != 0) {
        m_bufferSize = static_cast<long>(frames);
    }
    if (const ULONG rate = AsioDeviceSampleRate(); rate != 0) {
        m_sampleRate = rate;
    }
    m_playbackUrbCount = AsioDevicePlaybackUrbCount();
    m_msPerBuffer = static_cast<long>(m_bufferSize * 1000 / static_cast<long>(m_sampleRate));
    m_channelsOffered = CNTRL_CHANNELS * std::max(1, AsioDeviceCount());
}

bool AsioDirectSound::EnsureDevice()
{
    if (!m_deviceOpen) {
        if (AsioDeviceOpen() != ASIO_DEVICE_OPEN) {
            return false;
        }
        m_deviceOpen = true;
        // What changed while it was closed (rate, buffer size) counts from now.
        ReadDeviceState();
    }
    return true;
}

ASIOBool AsioDirectSound::init(void* sysHandle)
{
    OutputDebugStringA("~init \n");
    const int result = AsioDeviceOpen();
    if (result > 0) {
        m_deviceOpen = true;
        ReadDeviceState();
        m_sysHandle = sysHandle;
        m_listener.Create(this);
        AsioPipeServerStart();
        return ASIOTrue;
    }
    m_deviceOpen = false;
    const char* message = result == ASIO_DEVICE_BUSY   ? kOpenBusy
                          : result == ASIO_DEVICE_NONE ? kOpenNone
                                                       : kOpenOther;
    AppendError(message);
    OutputDebugStringA((std::string("[ASIO] init: ") + message).c_str());
    return ASIOFalse;
}

void AsioDirectSound::getDriverName(char* name)
{
    if (name != nullptr) {
        std::memcpy(name, kDriverName, sizeof(kDriverName));
    }
}

long AsioDirectSound::getDriverVersion()
{
    return kDriverVersion;
}

void AsioDirectSound::getErrorMessage(char* string)
{
    if (string == nullptr) {
        return;
    }
    const size_t length = std::min(m_errorText.size(), kErrorTextMax);
    std::memcpy(string, m_errorText.data(), length);
    string[length] = '\0';
}

ASIOError AsioDirectSound::getChannels(long* numInputChannels, long* numOutputChannels)
{
    if (!EnsureDevice()) {
        return ASE_NotPresent;
    }
    if (numInputChannels == nullptr || numOutputChannels == nullptr) {
        return ASE_InvalidParameter;
    }
    *numInputChannels = m_channelsOffered;
    *numOutputChannels = m_channelsOffered;
    return ASE_OK;
}

ASIOError AsioDirectSound::getLatencies(long* inputLatency, long* outputLatency)
{
    if (!EnsureDevice()) {
        return ASE_NotPresent;
    }
    if (inputLatency == nullptr || outputLatency == nullptr) {
        return ASE_InvalidParameter;
    }
    // Input + output is the round trip a host measures through a loopback
    // cable, less the device's analogue path (asio_timing.h).
    const AsioTiming timing = ComputeAsioTiming(static_cast<ULONG>(m_sampleRate), m_bufferSize, RunningUrbCount());
    *inputLatency = timing.inputLatency;
    *outputLatency = timing.outputLatency;
    return ASE_OK;
}

ULONG AsioDirectSound::RunningUrbCount() const
{
    // What the engine runs, not what the settings block asks for: it runs
    // 2 when the stored count is out of its range.
    const ULONG urbs = AsioStatusPlaybackUrbCount();
    return urbs != 0 ? urbs : m_playbackUrbCount;
}

ASIOError AsioDirectSound::getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity)
{
    if (!EnsureDevice()) {
        return ASE_NotPresent;
    }
    if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr || granularity == nullptr) {
        return ASE_InvalidParameter;
    }
    *minSize = kMinBufferSize;
    *maxSize = kMaxBufferSize;
    *preferredSize = IsOfferedBufferSize(m_bufferSize) ? m_bufferSize : kDefaultBufferSize;
    *granularity = -1;
    return ASE_OK;
}

ASIOError AsioDirectSound::canSampleRate(ASIOSampleRate sampleRate)
{
    if (!EnsureDevice()) {
        return ASE_NotPresent;
    }
    return IsOfferedRate(sampleRate) ? ASE_OK : ASE_NoClock;
}

ASIOError AsioDirectSound::getSampleRate(ASIOSampleRate* sampleRate)
{
    if (!EnsureDevice()) {
        return ASE_NotPresent;
    }
    if (sampleRate == nullptr) {
        return ASE_InvalidParameter;
    }
    // The device's rate: a change made elsewhere is what the host reopens for.
    if (const ULONG rate = AsioDeviceSampleRate(); rate != 0) {
        m_sampleRate = rate;
    }
    *sampleRate = m_sampleRate;
    return ASE_OK;
}

ASIOError AsioDirectSound::setSampleRate(ASIOSampleRate sampleRate)
{
    if (!EnsureDevice()) {
        return ASE_NotPresent;
    }
    if (!IsOfferedRate(sampleRate)) {
        return ASE_NoClock;
    }
    if (sampleRate == m_sampleRate) {
        return ASE_OK;
    }
    const auto newRate = static_cast<ULONG>(sampleRate);
    AsioDeviceChangeRate(static_cast<ULONG>(m_sampleRate), newRate);
    // The command answers success whether or not the device took the rate:
    // only the rate the device now runs tells.
    if (AsioDeviceSampleRate() != newRate) {
        return ASE_NoClock;
    }
    m_timeInfoFlags.fetch_or(kSampleRateChanged);
    m_sampleRate = sampleRate;
    m_msPerBuffer = static_cast<long>(m_bufferSize * 1000 / static_cast<long>(m_sampleRate));
    if (m_haveCallbacks) {
        if (m_callbacks.sampleRateDidChange != nullptr) {
            m_callbacks.sampleRateDidChange(sampleRate);
        }
        if (m_callbacks.asioMessage != nullptr) {
            m_callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        }
    }
    return ASE_OK;
}

ASIOError AsioDirectSound::getClockSources(ASIOClockSource* clocks, long* numSources)
{
    // *numSources is the room the host gave: none means no record to write.
    if (clocks == nullptr || numSources == nullptr || *numSources < 1) {
        return ASE_InvalidParameter;
    }
    clocks->index = 0;
    clocks->associatedChannel = -1;
    clocks->associatedGroup = -1;
    clocks->isCurrentSource = ASIOTrue;
    std::memcpy(clocks->name, kClockName, sizeof(kClockName));
    *numSources = 1;
    return ASE_OK;
}

ASIOError AsioDirectSound::setClockSource(long reference)
{
    if (reference != 0) {
        return ASE_NotPresent;
    }
    m_timeInfoFlags.fetch_or(kClockSourceChanged);
    return ASE_OK;
}

ASIOError AsioDirectSound::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    if (sPos == nullptr || tStamp == nullptr) {
        return ASE_InvalidParameter;
    }
    constexpr double kTwo32 = 4294967296.0;
    const double position = m_samplePosition.load(std::memory_order_acquire);
    const ULONGLONG time = m_systemTimeNs.load(std::memory_order_acquire);
    sPos->hi = static_cast<unsigned long>(position / kTwo32);
    sPos->lo = static_cast<unsigned long>(position - static_cast<double>(sPos->hi) * kTwo32);
    tStamp->hi = static_cast<unsigned long>(time >> 32);
    tStamp->lo = static_cast<unsigned long>(time & 0xFFFFFFFFu);
    return ASE_OK;
}

ASIOError AsioDirectSound::getChannelInfo(ASIOChannelInfo* info)
{
    if (!EnsureDevice()) {
        return ASE_NotPresent;
    }
    if (info == nullptr || info->channel < 0 || info->channel >= m_channelsOffered) {
        return ASE_InvalidParameter;
    }
    info->isActive = ASIOTrue;
    info->channelGroup = 0;
    info->type = ASIOSTInt32LSB;
    const long channel = info->channel;
    const ChannelName* names = info->isInput ? kInputNames : kOutputNames;
    if (channel < CNTRL_CHANNELS) {
        std::snprintf(info->name, sizeof(info->name), names[channel].format, kChannelPrefix, names[channel].number);
    } else {
        std::snprintf(info->name, sizeof(info->name), "%s %d", kChannelPrefix, static_cast<int>(channel + 1));
    }
    return ASE_OK;
}

void AsioDirectSound::FreeBufferSet()
{
    // Counts and pointers say what exists, not the flag: a createBuffers that
    // failed half-way leaves nothing behind either.
    for (Channel* list : {m_inputs, m_outputs}) {
        const bool inputs = list == m_inputs;
        const int count = inputs ? m_inputCount : m_outputCount;
        for (int i = 0; i < count; ++i) {
            Channel& channel = list[i];
            if (channel.registered) {
                AsioDeviceRegisterRing(inputs ? 1 : 0, channel.number, nullptr);
            }
            if (channel.halves != nullptr && !m_workerLeftBehind) {
                HeapFree(GetProcessHeap(), 0, channel.halves);
            }
            channel = Channel{};
        }
    }
    m_inputCount = 0;
    m_outputCount = 0;
}

ASIOError AsioDirectSound::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                         ASIOCallbacks* callbacks)
{
    if (!EnsureDevice()) {
        return ASE_NotPresent;
    }
    if (!IsOfferedBufferSize(bufferSize)) {
        AppendError(kBadBufferSize);
        return ASE_InvalidMode;
    }
    if (bufferInfos == nullptr || callbacks == nullptr || numChannels <= 0 || numChannels > 2 * kMaxChannels) {
        return ASE_InvalidParameter;
    }
    // A set made before (createBuffers twice) goes first, with its worker;
    // its memory goes without the status page, which everything keeps using.
    StopWorker();
    if (m_started.load()) {
        stop();
    }
    FreeBufferSet();
    if (m_sharedMemory != nullptr) {
        AsioDeviceFreeMemory(false);
        m_sharedMemory = nullptr;
    }
    m_buffersCreated = false;
    m_haveCallbacks = false;
    m_samplePosition.store(0.0);

    if (bufferSize != static_cast<long>(AsioDeviceGetBufferSize())) {
        if (!AsioDeviceSetBufferSize(static_cast<ULONG>(bufferSize))) {
            AppendError(kSetSysLatencyFailed);
            return ASE_NoMemory;
        }
    }
    m_bufferSize = bufferSize;
    if (const ULONG rate = AsioDeviceSampleRate(); rate != 0) {
        m_sampleRate = rate;
    }
    m_msPerBuffer = static_cast<long>(m_bufferSize * 1000 / static_cast<long>(m_sampleRate));

    m_sharedMemory = AsioDeviceAllocateMemory(static_cast<ULONG>(numChannels) * ASIO_RING_SIZE);
    if (m_sharedMemory == nullptr) {
        return ASE_NoMemory;
    }
    std::memset(m_sharedMemory, 0, static_cast<size_t>(numChannels) * ASIO_RING_SIZE);

    ASIOError result = ASE_OK;
    for (long i = 0; i < numChannels && result == ASE_OK; ++i) {
        ASIOBufferInfo& info = bufferInfos[i];
        const bool input = info.isInput != ASIOFalse;
        const int count = input ? m_inputCount : m_outputCount;
        if (info.channelNum < 0 || info.channelNum >= m_channelsOffered || count >= kMaxChannels) {
            result = ASE_InvalidParameter;
            break;
        }
        Channel& channel = input ? m_inputs[m_inputCount++] : m_outputs[m_outputCount++];
        channel.number = static_cast<LONG>(info.channelNum);
        channel.halves = static_cast<LONG*>(
            HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 2 * static_cast<SIZE_T>(bufferSize) * sizeof(LONG)));
        if (channel.halves == nullptr) {
            result = ASE_NoMemory;
            break;
        }
        info.buffers[0] = channel.halves;
        info.buffers[1] = channel.halves + bufferSize;
        auto* ring = reinterpret_cast<PASIO_RING_HEADER>(m_sharedMemory + i * ASIO_RING_SIZE);
        if (AsioRingInit(sizeof(ASIO_RING_HEADER), ring, sizeof(LONG), ASIO_RING_CAPACITY) == 0) {
            channel.ring = ring;
            channel.registered = AsioDeviceRegisterRing(input ? 1 : 0, channel.number, ring);
        }
    }
    if (result != ASE_OK) {
        // Undo all that was made, as disposeBuffers would for a whole set.
        FreeBufferSet();
        AsioDeviceFreeMemory(true);
        m_sharedMemory = nullptr;
        AsioDeviceClose();
        m_deviceOpen = false;
        return result;
    }

    m_callbacks = *callbacks;
    m_haveCallbacks = true;
    std::memset(&m_asioTime.timeInfo, 0, sizeof(m_asioTime.timeInfo));
    std::memset(&m_asioTime.timeCode, 0, sizeof(m_asioTime.timeCode));
    m_asioTime.timeInfo.sampleRate = m_sampleRate;
    m_asioTime.timeInfo.speed = 1.0;
    m_asioTime.timeCode.speed = 1.0;
    m_timeInfoMode = m_callbacks.asioMessage != nullptr &&
                     m_callbacks.asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1;
    if (m_timeInfoMode) {
        m_asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    }
    m_buffersCreated = true;
    // Re-applying the count the block holds restarts the engine's playback
    // with it when the count changed meanwhile.
    const ULONG urbs = AsioDevicePlaybackUrbCount();
    if (urbs >= 2 && urbs <= 10) {
        AsioDeviceWritePlaybackUrbCount(urbs);
    }
    return ASE_OK;
}

ASIOError AsioDirectSound::disposeBuffers()
{
    StopWorker();
    if (!m_deviceOpen) {
        return ASE_NotPresent;
    }
    if (!m_buffersCreated) {
        return ASE_InvalidMode;
    }
    if (m_started.load()) {
        stop();
    }
    FreeBufferSet();
    AsioDeviceFreeMemory(true);
    m_sharedMemory = nullptr;
    m_haveCallbacks = false;
    AsioDeviceClose();
    m_deviceOpen = false;
    m_buffersCreated = false;
    return ASE_OK;
}

ASIOError AsioDirectSound::controlPanel()
{
    AsioStartControlPanel();
    return ASE_OK;
}

ASIOError AsioDirectSound::future(long selector, void* opt)
{
    UNREFERENCED_PARAMETER(selector);
    UNREFERENCED_PARAMETER(opt);
    return ASE_NotPresent;
}

ASIOError AsioDirectSound::outputReady()
{
    return ASE_NotPresent;
}
