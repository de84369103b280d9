#include "asio_device.h"

#include <algorithm>
#include <new>

namespace {

AsioHandleSet* g_handleSet = nullptr;
CNTRL_STATUS_PAGE* g_statusPage = nullptr;
ULONGLONG g_ownerKey = 0;
// Where the driver writes the shared memory's address: process memory it
// may write, as a variable of the process is on Windows.
uint64_t* g_memoryCell = nullptr;

// The host's thread, the pipe server's thread and the worker all reach the
// devices through the one set, whose selection they share: each operation
// holds this across its select and commands. A critical section, as a
// command may wait for the device (a buffer-size change stops the streams).
template <int Which>
class SectionLock {
public:
    SectionLock() { EnterCriticalSection(&Section()); }
    ~SectionLock() { LeaveCriticalSection(&Section()); }
    SectionLock(const SectionLock&) = delete;
    SectionLock& operator=(const SectionLock&) = delete;

private:
    static CRITICAL_SECTION& Section()
    {
        static CRITICAL_SECTION section;
        static const bool initialized = (InitializeCriticalSection(&section), true);
        static_cast<void>(initialized);
        return section;
    }
};
using DeviceLock = SectionLock<0>;
// The status page: the worker, the pipe thread and the host's threads read
// it while another host call may unmap it. Every access holds this from the
// look at the address to the end of its use, and the unmapping holds it from
// the command that unmaps to forgetting the address. Taken after DeviceLock,
// never before it; held only for a few loads and stores otherwise.
using PageLock = SectionLock<1>;

// The device the worker follows (its page, its notifications): the first
// opened unless the host's channels all live on later ones.
int g_leadPosition = 0;
// What AsioAliveCountdown is set to on each notification.
constexpr LONG kAliveCountdown = 20;

// The set with the lead device current, or NULL.
AsioHandleSet* OwnDevice()
{
    if (g_handleSet == nullptr || !g_handleSet->selectPosition(g_leadPosition)) {
        return nullptr;
    }
    return g_handleSet;
}

void ForgetSet()
{
    if (g_handleSet != nullptr) {
        g_handleSet->closeAll();
        delete g_handleSet;
        g_handleSet = nullptr;
    }
    if (g_memoryCell != nullptr) {
        HeapFree(GetProcessHeap(), 0, g_memoryCell);
        g_memoryCell = nullptr;
    }
    PageLock pageLock;
    g_statusPage = nullptr;
    g_leadPosition = 0;
}

bool MapStatusPage()
{
    AsioHandleSet* set = OwnDevice();
    CNTRL_STATUS_PAGE* page = nullptr;
    ULONGLONG key = g_ownerKey;
    if (set == nullptr || !set->mapAsioStatusPage(1, &key, &page) || page == nullptr) {
        return false;
    }
    PageLock pageLock;
    g_statusPage = page;
    g_ownerKey = key;
    return true;
}

// The device and its channel number for ASIO channel `channel`.
bool DeviceOfChannel(LONG channel, int* position, ULONG* deviceChannel)
{
    if (g_handleSet == nullptr || channel < 0 || channel / CNTRL_CHANNELS >= g_handleSet->getCount()) {
        return false;
    }
    *position = static_cast<int>(channel / CNTRL_CHANNELS);
    *deviceChannel = static_cast<ULONG>(channel % CNTRL_CHANNELS);
    return true;
}

}  // namespace

void AsioDeviceSetOwnerKey(ULONGLONG ownerKey)
{
    g_ownerKey = ownerKey;
}

ULONGLONG AsioDeviceOwnerKey()
{
    return g_ownerKey;
}

int AsioDeviceOpen()
{
    DeviceLock lock;
    if (g_handleSet != nullptr) {
        // A set left from before a removal holds dead handles: its count
        // would claim a device that no longer answers. Start again then.
        if (OwnDevice() != nullptr && g_handleSet->checkVersion()) {
            return ASIO_DEVICE_OPEN;
        }
        AsioDeviceClose();
    }
    g_handleSet = new (std::nothrow) AsioHandleSet;
    g_memoryCell = static_cast<uint64_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(uint64_t)));
    if (g_handleSet == nullptr || g_memoryCell == nullptr) {
        ForgetSet();
        return ASIO_DEVICE_BUSY;
    }
    if (g_handleSet->open(nullptr, false, false) <= 0) {
        ForgetSet();
        return ASIO_DEVICE_NONE;
    }
    AsioHandleSet* set = OwnDevice();
    if (set->queryAsioActive() != 0) {
        ForgetSet();
        return ASIO_DEVICE_BUSY;
    }
    MapStatusPage();
    return ASIO_DEVICE_OPEN;
}

void AsioDeviceClose()
{
    DeviceLock lock;
    {
        PageLock pageLock;
        if (g_statusPage != nullptr) {
            if (AsioHandleSet* set = OwnDevice()) {
                ULONGLONG key = g_ownerKey;
                CNTRL_STATUS_PAGE* page = g_statusPage;
                set->mapAsioStatusPage(0, &key, &page);
            }
            g_statusPage = nullptr;
        }
    }
    ForgetSet();
}

bool AsioDeviceSelectLead(int position)
{
    DeviceLock lock;
    if (g_handleSet == nullptr || position < 0 || position >= g_handleSet->getCount()) {
        return false;
    }
    if (position == g_leadPosition && g_statusPage != nullptr) {
        return true;
    }
    {
        PageLock pageLock;
        if (g_statusPage != nullptr) {
            if (AsioHandleSet* set = OwnDevice()) {
                ULONGLONG key = g_ownerKey;
                CNTRL_STATUS_PAGE* page = g_statusPage;
                set->mapAsioStatusPage(0, &key, &page);
            }
            g_statusPage = nullptr;
        }
    }
    g_leadPosition = position;
    return MapStatusPage();
}

int AsioDeviceCount()
{
    DeviceLock lock;
    return g_handleSet != nullptr ? g_handleSet->getCount() : 0;
}

PUCHAR AsioDeviceAllocateMemory(ULONG size)
{
    DeviceLock lock;
    AsioHandleSet* set = OwnDevice();
    if (set == nullptr || size == 0) {
        return nullptr;
    }
    const ULONGLONG total = static_cast<ULONGLONG>(size) * static_cast<ULONGLONG>(set->getCount());
    if (total > ASIO_MEMORY_MAX_BYTES) {
        return nullptr;
    }
    *g_memoryCell = 0;
    if (!set->allocateSharedMemory(g_memoryCell, static_cast<uint32_t>(total), g_ownerKey, nullptr)) {
        return nullptr;
    }
    return reinterpret_cast<PUCHAR>(static_cast<uintptr_t>(*g_memoryCell));
}

bool AsioDeviceFreeMemory(bool unmapStatusPage)
{
    DeviceLock lock;
    AsioHandleSet* set = OwnDevice();
    if (set == nullptr) {
        return false;
    }
    PageLock pageLock;
    const bool ok =
        set->allocateSharedMemory(g_memoryCell, 0, g_ownerKey, unmapStatusPage ? g_statusPage : nullptr);
    // The driver unmapped the page with the memory (or may have, when the
    // answer got lost): an address kept now would point at nothing.
    if (unmapStatusPage) {
        g_statusPage = nullptr;
    }
    return ok;
}

bool AsioDeviceRegisterRing(ULONG direction, LONG channel, PASIO_RING_HEADER ring)
{
    DeviceLock lock;
    int position = 0;
    ULONG deviceChannel = 0;
    if (!DeviceOfChannel(channel, &position, &deviceChannel) || !g_handleSet->selectPosition(position)) {
        return false;
    }
    const bool failed =
        g_handleSet->registerRing(direction, deviceChannel, reinterpret_cast<uintptr_t>(ring), g_ownerKey, 1);
    return !failed;
}

bool AsioDeviceStartChannels(bool start, std::span<const LONG> inputChannels, std::span<const LONG> outputChannels,
                             ULONG* startFrames)
{
    DeviceLock lock;
    if (startFrames != nullptr) {
        std::fill_n(startFrames, DeviceHandleSet::kMaxHandles, 0ul);
    }
    if (g_handleSet == nullptr) {
        return false;
    }
    uint32_t inputMasks[DeviceHandleSet::kMaxHandles] = {};
    uint32_t outputMasks[DeviceHandleSet::kMaxHandles] = {};
    bool ok = true;
    auto collect = [&](std::span<const LONG> channels, uint32_t* masks) {
        for (LONG channel : channels) {
            int position = 0;
            ULONG deviceChannel = 0;
            if (DeviceOfChannel(channel, &position, &deviceChannel)) {
                masks[position] |= 1u << deviceChannel;
            } else {
                ok = false;
            }
        }
    };
    collect(inputChannels, inputMasks);
    collect(outputChannels, outputMasks);
    // The frame the first device's streams begin on, for the others.
    ULONG commonFrame = 0;
    for (int position = 0; position < g_handleSet->getCount(); ++position) {
        if ((inputMasks[position] | outputMasks[position]) == 0 || !g_handleSet->selectPosition(position)) {
            continue;
        }
        CNTRL_COMMAND_BLOCK block{};
        block.Class = CNTRL_CLASS_ASIO;
        block.Command = ASIO_CMD_START;
        block.OutputMask = outputMasks[position];
        block.InputMask = inputMasks[position];
        block.Result = start ? 1 : 0;
        block.Value = start ? commonFrame : 0;
        const bool answered = g_handleSet->command(block);
        ok = answered && ok;
        if (start && answered) {
            if (commonFrame == 0) {
                commonFrame = block.Value;
            }
            if (startFrames != nullptr) {
                startFrames[position] = block.Value;
            }
        }
    }
    return ok;
}

bool AsioDeviceChangeRate(ULONG oldRate, ULONG newRate)
{
    DeviceLock lock;
    if (g_handleSet == nullptr) {
        return false;
    }
    bool ok = true;
    for (int position = 0; position < g_handleSet->getCount(); ++position) {
        ok = g_handleSet->selectPosition(position) && g_handleSet->sendSampleRate(oldRate, newRate) && ok;
    }
    return ok;
}

ULONG AsioDeviceGetBufferSize()
{
    DeviceLock lock;
    AsioHandleSet* set = OwnDevice();
    return set != nullptr ? set->getBufferSize() : 0;
}

bool AsioDeviceSetBufferSize(ULONG frames)
{
    DeviceLock lock;
    if (g_handleSet == nullptr || g_handleSet->getCount() == 0) {
        return false;
    }
    // Every device's periods must match the host's buffers, not only the first's.
    bool ok = true;
    for (int position = 0; position < g_handleSet->getCount(); ++position) {
        ok = g_handleSet->selectPosition(position) && g_handleSet->setBufferSize(frames, 0) && ok;
    }
    return ok;
}

ULONG AsioDeviceSampleRate()
{
    {
        PageLock pageLock;
        if (g_statusPage != nullptr) {
            return __atomic_load_n(&g_statusPage->SampleRate, __ATOMIC_ACQUIRE);
        }
    }
    DeviceLock lock;
    AsioHandleSet* set = OwnDevice();
    return set != nullptr ? set->readSampleRate() : 0;
}

ULONG AsioDevicePlaybackUrbCount()
{
    DeviceLock lock;
    AsioHandleSet* set = OwnDevice();
    return set != nullptr ? set->readPlaybackUrbCount() : 10;
}

void AsioDeviceWritePlaybackUrbCount(ULONG urbCount)
{
    DeviceLock lock;
    if (AsioHandleSet* set = OwnDevice()) {
        set->writePlaybackUrbCount(urbCount);
    }
}

LONG AsioStatusBufferSize()
{
    PageLock pageLock;
    return g_statusPage != nullptr ? static_cast<LONG>(__atomic_load_n(&g_statusPage->BufferSize, __ATOMIC_ACQUIRE)) : -1;
}

ULONG AsioStatusPlaybackUrbCount()
{
    PageLock pageLock;
    return g_statusPage != nullptr ? __atomic_load_n(&g_statusPage->PlaybackUrbCount, __ATOMIC_ACQUIRE) : 0;
}

LONG AsioStatusPendingFrames()
{
    PageLock pageLock;
    return g_statusPage != nullptr ? __atomic_load_n(&g_statusPage->AsioPendingFrames, __ATOMIC_ACQUIRE) : 0;
}

void AsioStatusLowerPendingFrames(LONG frames)
{
    PageLock pageLock;
    if (g_statusPage != nullptr) {
        // Shared with the USB driver, which adds as this side subtracts.
        __atomic_fetch_sub(&g_statusPage->AsioPendingFrames, frames, __ATOMIC_ACQ_REL);
    }
}

LONG AsioStatusExchangePendingFrames(LONG frames)
{
    PageLock pageLock;
    if (g_statusPage == nullptr) {
        return 0;
    }
    return __atomic_exchange_n(&g_statusPage->AsioPendingFrames, frames, __ATOMIC_ACQ_REL);
}

ULONG AsioStatusOutputGapFrames()
{
    PageLock pageLock;
    return g_statusPage != nullptr ? __atomic_load_n(&g_statusPage->AsioOutputGapFrames, __ATOMIC_ACQUIRE) : 0;
}

void AsioStatusSetAlive(bool alive)
{
    PageLock pageLock;
    if (g_statusPage != nullptr) {
        __atomic_store_n(&g_statusPage->AsioAliveCountdown, alive ? kAliveCountdown : 0, __ATOMIC_RELEASE);
    }
}

bool AsioStatusPageMapped()
{
    PageLock pageLock;
    return g_statusPage != nullptr;
}

HANDLE AsioDeviceNotifyHandle()
{
    DeviceLock lock;
    AsioHandleSet* set = OwnDevice();
    return set != nullptr ? set->currentHandle() : INVALID_HANDLE_VALUE;
}

DWORD AsioDeviceIssueNotify(ASIO_NOTIFY_RECORD* record)
{
    DeviceLock lock;
    AsioHandleSet* set = OwnDevice();
    return set != nullptr ? set->issueNotify(record, NOTIFY_CMD_WAIT) : ASIO_NOTIFY_NO_HANDLE;
}
