// AsioDirectSound: the IASIO methods. The per-period work is in asio_worker.cpp.
#include "asio_direct_sound.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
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
constexpr char kRingRefused[] = "ASIO Open Fails: createBuffers fail... the device refused a channel's ring";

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
    InitializeCriticalSection(&m_section);
    g_current.store(this);
    *phr = S_OK;
}

AsioDirectSound::ObjectLock::ObjectLock(AsioDirectSound* object)
    : m_section(object->OwnWorker() == nullptr ? &object->m_section : nullptr)
{
    if (m_section != nullptr) {
        EnterCriticalSection(m_section);
    }
}

AsioDirectSound::ObjectLock::~ObjectLock()
{
    if (m_section != nullptr) {
        LeaveCriticalSection(m_section);
    }
}

void AsioDirectSound::ReleaseBuffers(BufferSet* buffers)
{
    if (buffers == nullptr || buffers->references.fetch_sub(1) != 1) {
        return;
    }
    for (int i = 0; i < buffers->count; ++i) {
        HeapFree(GetProcessHeap(), 0, buffers->halves[i]);
    }
    delete buffers;
}

AsioDirectSound::~AsioDirectSound()
{
    OutputDebugStringA("~Destructor \n");
    {
        // A pipe message being handled for this object ends first; none follows.
        AsioPipeObjectGuard going(this);
        ObjectLock lock(this);
        // The USB driver sees the heartbeat stop before the channels go; with
        // no page mapped there is no one to tell.
        if (m_deviceOpen && AsioStatusPageMapped()) {
            AsioStatusSetAlive(false);
            Sleep(10);
        }
        StopWorker();
        // Everything the object holds goes, device present or not (a removal
        // clears the open flag but leaves the buffers, the memory and the
        // device's handles with the object).
        if (m_deviceOpen || m_buffersCreated || m_buffers != nullptr || m_sharedMemory != nullptr) {
            stop();
            ReleaseBufferSet();
            AsioDeviceClose();
            m_deviceOpen = false;
            m_buffersCreated = false;
        }
        ReleasePort(m_port);
        m_port = nullptr;
        if (m_readyEvent != nullptr) {
            CloseHandle(m_readyEvent);
            m_readyEvent = nullptr;
        }
    }
    // A newer object may have taken the place: its pointer stays.
    AsioDirectSound* self = this;
    g_current.compare_exchange_strong(self, nullptr);
    DeleteCriticalSection(&m_section);
    // The last object ends the pipe server here, where its thread's end may
    // be waited for (DllMain holds the loader lock, which that end takes).
    if (CBaseObject::ObjectsActive() == 1) {
        AsioPipeServerShutdown();
    }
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
    int result = ASIO_DEVICE_NONE;
    {
        ObjectLock lock(this);
        result = AsioDeviceOpen();
        if (result > 0) {
            m_deviceOpen = true;
            ReadDeviceState();
            m_sysHandle = sysHandle;
        }
    }
    if (result > 0) {
        // Outside the object's lock: the window's and the pipe's handlers
        // take the lock of the object they reach after their own.
        m_listener.Create(this);
        AsioPipeServerStart();
        return ASIOTrue;
    }
    ObjectLock lock(this);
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
    ObjectLock lock(this);
    const size_t length = std::min(m_errorText.size(), kErrorTextMax);
    std::memcpy(string, m_errorText.data(), length);
    string[length] = '\0';
}

ASIOError AsioDirectSound::getChannels(long* numInputChannels, long* numOutputChannels)
{
    ObjectLock lock(this);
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
    ObjectLock lock(this);
    if (!EnsureDevice()) {
        return ASE_NotPresent;
    }
    if (inputLatency == nullptr || outputLatency == nullptr) {
        return ASE_InvalidParameter;
    }
    // Input + output is the round trip a host measures through a loopback
    // cable, less the device's analogue path (asio_timing.h).
    const AsioTiming timing =
        ComputeAsioTiming(static_cast<ULONG>(m_sampleRate), m_bufferSize, RunningUrbCount(), m_channelDevices);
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
    ObjectLock lock(this);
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
    ObjectLock lock(this);
    if (!EnsureDevice()) {
        return ASE_NotPresent;
    }
    return IsOfferedRate(sampleRate) ? ASE_OK : ASE_NoClock;
}

ASIOError AsioDirectSound::getSampleRate(ASIOSampleRate* sampleRate)
{
    ObjectLock lock(this);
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
    ObjectLock lock(this);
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
    ObjectLock lock(this);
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
            channel = Channel{};
        }
    }
    m_inputCount = 0;
    m_outputCount = 0;
    // The double buffers go now, or with the last worker that was left
    // behind inside the host's switch with them.
    ReleaseBuffers(m_buffers);
    m_buffers = nullptr;
    m_hostBufferSize = 0;
    m_channelDevices = 1;
}

void AsioDirectSound::ReleaseBufferSet()
{
    FreeBufferSet();
    if (m_sharedMemory != nullptr) {
        AsioDeviceFreeMemory(true);
        m_sharedMemory = nullptr;
    }
    m_haveCallbacks = false;
}

ASIOError AsioDirectSound::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                         ASIOCallbacks* callbacks)
{
    ObjectLock lock(this);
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

    // The worker follows the first device that carries one of the channels:
    // a device with none completes no notification.
    long lead = m_channelsOffered;
    for (long i = 0; i < numChannels; ++i) {
        if (bufferInfos[i].channelNum >= 0 && bufferInfos[i].channelNum < m_channelsOffered) {
            lead = std::min(lead, bufferInfos[i].channelNum / CNTRL_CHANNELS);
        }
    }
    if (lead < m_channelsOffered && !AsioDeviceSelectLead(static_cast<int>(lead))) {
        return ASE_NotPresent;
    }

    if (bufferSize != static_cast<long>(AsioDeviceGetBufferSize())) {
        if (!AsioDeviceSetBufferSize(static_cast<ULONG>(bufferSize))) {
            AppendError(kSetSysLatencyFailed);
            return ASE_NoMemory;
        }
    }
    m_bufferSize = bufferSize;
    m_hostBufferSize = bufferSize;
    if (const ULONG rate = AsioDeviceSampleRate(); rate != 0) {
        m_sampleRate = rate;
    }
    m_msPerBuffer = static_cast<long>(m_bufferSize * 1000 / static_cast<long>(m_sampleRate));

    m_sharedMemory = AsioDeviceAllocateMemory(static_cast<ULONG>(numChannels) * ASIO_RING_SIZE);
    if (m_sharedMemory == nullptr) {
        return ASE_NoMemory;
    }
    std::memset(m_sharedMemory, 0, static_cast<size_t>(numChannels) * ASIO_RING_SIZE);
    m_buffers = new (std::nothrow) BufferSet;

    ASIOError result = m_buffers != nullptr ? ASE_OK : ASE_NoMemory;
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
        m_buffers->halves[m_buffers->count++] = channel.halves;
        info.buffers[0] = channel.halves;
        info.buffers[1] = channel.halves + bufferSize;
        auto* ring = reinterpret_cast<PASIO_RING_HEADER>(m_sharedMemory + i * ASIO_RING_SIZE);
        if (AsioRingInit(sizeof(ASIO_RING_HEADER), ring, sizeof(LONG), ASIO_RING_CAPACITY) != 0) {
            result = ASE_InvalidParameter;
            break;
        }
        channel.ring = ring;
        channel.registered = AsioDeviceRegisterRing(input ? 1 : 0, channel.number, ring);
        if (!channel.registered) {
            // The device would never fill or empty this channel's ring: the
            // host would get silence for a channel it was told it has.
            AppendError(kRingRefused);
            result = ASE_NotPresent;
            break;
        }
    }
    if (result != ASE_OK) {
        // Undo all that was made, as disposeBuffers would for a whole set.
        ReleaseBufferSet();
        AsioDeviceClose();
        m_deviceOpen = false;
        return result;
    }

    // The devices the channels live on: the loop is laid out for them.
    bool carries[DeviceHandleSet::kMaxHandles] = {};
    for (const Channel* list : {m_inputs, m_outputs}) {
        const int count = list == m_inputs ? m_inputCount : m_outputCount;
        for (int i = 0; i < count; ++i) {
            carries[std::min<int>(list[i].number / CNTRL_CHANNELS, DeviceHandleSet::kMaxHandles - 1)] = true;
        }
    }
    m_channelDevices = static_cast<int>(std::count(std::begin(carries), std::end(carries), true));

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
    ObjectLock lock(this);
    StopWorker();
    // A removal clears the open flag but leaves everything else: it all goes
    // here whether or not the device is still there.
    const bool holding = m_buffersCreated || m_buffers != nullptr || m_sharedMemory != nullptr;
    if (!m_deviceOpen && !holding) {
        return ASE_NotPresent;
    }
    if (!holding) {
        return ASE_InvalidMode;
    }
    if (m_started.load()) {
        stop();
    }
    ReleaseBufferSet();
    AsioDeviceClose();
    const bool wasOpen = m_deviceOpen;
    m_deviceOpen = false;
    m_buffersCreated = false;
    return wasOpen ? ASE_OK : ASE_NotPresent;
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
