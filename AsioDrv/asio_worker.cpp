// The time-critical worker: between start and stop one thread in the MMCSS
// task "Pro Audio" keeps notification requests pending on the USB driver.
// Each one the driver completes (once per capture period while ASIO
// channels run) wakes it; it re-issues the request first, so the driver
// always finds some queued, and then runs as many buffer switches as the
// rings allow, with a drift controller that holds the output rings near
// their target fill and a loop keeper that keeps the round trip the driver
// reported when a switch came too late.
//
// Nothing is allocated per notification: the records are made once and
// reused across starts.
#include "asio_direct_sound.h"

#include <avrt.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

constexpr int kStopTries = 40;
constexpr DWORD kStopWaitMs = 50;
// Mismatched buffer sizes in a row after which the driver stops itself.
constexpr int kMaxMismatches = 51;
// Extra looks at an input ring that lacks a buffer, without waiting.
constexpr int kInputRetries = 16;
constexpr LONG kLargestFill = 0x7FFFFFFF;
// Starts across devices that go again when one device's streams missed the
// others' first frame.
constexpr int kStartAttempts = 3;
// The worker running on this thread.
thread_local void* t_worker = nullptr;

}  // namespace

void AsioDirectSound::ComputeWorkerFields()
{
    m_workerRate = static_cast<ULONG>(m_sampleRate);
    // The loop as the start lays it out (asio_timing.h): the prime, and the
    // fill the output rings never exceed in it.
    const AsioWorkerPlan plan =
        ComputeAsioWorkerPlan(m_workerRate, m_hostBufferSize, RunningUrbCount(), m_channelDevices);
    m_buffersPerMs = plan.buffersPerMs;
    m_maxSwitches = plan.maxSwitches;
    m_primeFrames = plan.timing.primeFrames;
    m_targetFill = plan.timing.targetFill;
    m_maxFill = plan.maxFill;
    m_window = plan.window;
    m_windowMinimum = kLargestFill;
    m_windowCount = 0;
    m_windowsToSkip = 1;
    m_windowsLeft = 8;
    m_previousMinimum = kLargestFill;
    m_high = false;
    m_buffersToDrop = 0;
    m_settled = false;
    m_mismatches = 0;
}

// Each output ring starts with the prime of silence; each input ring drops
// what a previous run left in it, so that the first sample the host gets is
// the first the engine captures after the start.
void AsioDirectSound::PrimeRings()
{
    for (int i = 0; i < m_inputCount; ++i) {
        if (PASIO_RING_HEADER ring = m_inputs[i].ring; ring != nullptr) {
            const int32_t fill = AsioRingFill(ring);
            if (fill > 0) {
                AsioRingAdvanceRead(ring, fill);
            }
        }
    }
    for (int i = 0; i < m_outputCount; ++i) {
        AsioRingReset(m_outputs[i].ring);
    }
    // Whole buffers, as a host's writes would have laid them.
    const long b = m_hostBufferSize;
    WriteSilence(m_primeFrames / b * b + (m_primeFrames % b != 0 ? b : 0));
    m_gapFramesSeen = AsioStatusOutputGapFrames();
    m_loopDebt = 0;
}

long AsioDirectSound::WriteSilence(long frames)
{
    long written = -1;
    for (int i = 0; i < m_outputCount; ++i) {
        PASIO_RING_HEADER ring = m_outputs[i].ring;
        if (ring == nullptr) {
            continue;
        }
        void* first = nullptr;
        void* second = nullptr;
        int32_t firstCount = 0;
        int32_t secondCount = 0;
        const int32_t count = AsioRingGetWriteRegions(ring, static_cast<int32_t>(frames), &first, &firstCount,
                                                      &second, &secondCount);
        std::memset(first, 0, static_cast<size_t>(firstCount) * sizeof(LONG));
        if (second != nullptr) {
            std::memset(second, 0, static_cast<size_t>(secondCount) * sizeof(LONG));
        }
        AsioRingAdvanceWrite(ring, count);
        if (written < 0) {
            written = count;
        }
    }
    return std::max(written, 0L);
}

AsioDirectSound::Worker* AsioDirectSound::OwnWorker() const
{
    auto* worker = static_cast<Worker*>(t_worker);
    return worker != nullptr && worker->owner == this ? worker : nullptr;
}

ASIOError AsioDirectSound::start()
{
    OutputDebugStringA("start ...\n");
    if (Worker* own = OwnWorker(); own != nullptr && own->exit.load()) {
        // This is the exiting worker itself: it cannot wait for its own end,
        // and a second worker beside it would run switches at the same time.
        return ASE_InvalidMode;
    }
    ObjectLock lock(this);
    AsioStatusExchangePendingFrames(0);
    if (!m_haveCallbacks || m_buffers == nullptr) {
        return ASE_NotPresent;
    }
    m_started.store(false);
    m_samplePosition.store(0.0);
    ComputeWorkerFields();
    m_half = 0;
    PrimeRings();
    // An exiting worker (stopped from inside a buffer switch) is waited for
    // before a new one starts: two would run switches on the same rings.
    if (m_worker != nullptr && m_worker->exit.load()) {
        StopWorker();
    }
    if (m_worker == nullptr && !StartWorker()) {
        // Without a worker no buffer switch would ever come: not started.
        return ASE_NoMemory;
    }
    // With several devices the worker runs the host's switches when every
    // device's input is in, and writes each switch's outputs to every device
    // at once: a device whose streams began earlier than another's would
    // need each output that much before the worker could make it, and play
    // silent periods. So every device's streams begin on one bus frame; a
    // device that missed it (its start held up) goes again with all the
    // others, from a fresh prime. The worker runs no switch until the
    // devices are laid out: the rings are this thread's meanwhile.
    for (int attempt = 1;; ++attempt) {
        ULONG startFrames[DeviceHandleSet::kMaxHandles] = {};
        StartChannels(true, startFrames);
        if (attempt >= kStartAttempts || BeganTogether(startFrames)) {
            break;
        }
        m_startRetries.fetch_add(1, std::memory_order_relaxed);
        StartChannels(false);
        PrimeRings();
    }
    m_started.store(true);
    return ASE_OK;
}

bool AsioDirectSound::BeganTogether(const ULONG* startFrames)
{
    ULONG common = 0;
    for (int position = 0; position < DeviceHandleSet::kMaxHandles; ++position) {
        if (startFrames[position] == 0) {
            continue;  // no channels there, or no frame known: nothing to line up
        }
        if (common != 0 && startFrames[position] != common) {
            return false;
        }
        common = startFrames[position];
    }
    return true;
}

ASIOError AsioDirectSound::stop()
{
    OutputDebugStringA("stop ...\n");
    if (Worker* own = OwnWorker()) {
        // From a buffer switch (or the worker's own give-up): the worker
        // drains and ends after the switch; the next start or stop from
        // another thread waits for it. A stop on a host thread may hold the
        // object meanwhile, waiting for this very worker.
        m_started.store(false);
        own->exit.store(true);
        CancelIoEx(own->handle, nullptr);
        AsioStatusExchangePendingFrames(0);
        StartChannels(false);
        return ASE_OK;
    }
    ObjectLock lock(this);
    AsioStatusExchangePendingFrames(0);
    m_started.store(false);
    StopWorker();
    StartChannels(false);
    return ASE_OK;
}

void AsioDirectSound::StartChannels(bool start, ULONG* startFrames)
{
    LONG inputs[kMaxChannels];
    LONG outputs[kMaxChannels];
    for (int i = 0; i < m_inputCount; ++i) {
        inputs[i] = m_inputs[i].number;
    }
    for (int i = 0; i < m_outputCount; ++i) {
        outputs[i] = m_outputs[i].number;
    }
    AsioDeviceStartChannels(start, {inputs, static_cast<size_t>(m_inputCount)},
                            {outputs, static_cast<size_t>(m_outputCount)}, startFrames);
}

void AsioDirectSound::ReleasePort(SharedPort* port)
{
    if (port != nullptr && port->references.fetch_sub(1) == 1) {
        CloseHandle(port->port);
        delete port;
    }
}

bool AsioDirectSound::StartWorker()
{
    const HANDLE device = AsioDeviceNotifyHandle();
    if (device == INVALID_HANDLE_VALUE || device == nullptr) {
        return false;
    }
    const auto key = reinterpret_cast<ULONG_PTR>(this);
    if (m_port == nullptr) {
        auto* shared = new (std::nothrow) SharedPort;
        if (shared == nullptr) {
            return false;
        }
        shared->port = CreateIoCompletionPort(device, nullptr, key, 0);
        if (shared->port == nullptr) {
            delete shared;
            return false;
        }
        m_port = shared;
    } else if (CreateIoCompletionPort(device, m_port->port, key, 0) == nullptr &&
               GetLastError() != ERROR_INVALID_PARAMETER) {
        // ERROR_INVALID_PARAMETER: the handle is on the port already.
        return false;
    }
    if (m_readyEvent == nullptr) {
        m_readyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (m_readyEvent == nullptr) {
            return false;
        }
    } else {
        ResetEvent(m_readyEvent);
    }
    auto* worker = new (std::nothrow) Worker;
    if (worker == nullptr) {
        return false;
    }
    worker->owner = this;
    worker->handle = device;
    worker->port = m_port;
    m_port->references.fetch_add(1);
    worker->buffers = m_buffers;
    m_buffers->references.fetch_add(1);
    m_worker = worker;
    worker->thread = CreateThread(nullptr, 0, WorkerThread, worker, 0, &worker->threadId);
    if (worker->thread == nullptr) {
        m_worker = nullptr;
        FreeWorker(worker, true);
        return false;
    }
    SetThreadPriority(worker->thread, THREAD_PRIORITY_TIME_CRITICAL);
    // The worker's setup never blocks (allocations and overlapped requests),
    // so its word always comes. A timed wait could give up on a worker that
    // is only late on a loaded machine, then read the count it is still
    // writing and fail the start for want of memory.
    WaitForSingleObject(m_readyEvent, INFINITE);
    if (worker->recordCount == 0) {
        // Not one notification request could be made: nothing would wake it.
        StopWorker();
        return false;
    }
    return true;
}

void AsioDirectSound::StopWorker()
{
    Worker* worker = m_worker;
    if (worker == nullptr) {
        return;
    }
    worker->exit.store(true);
    if (GetCurrentThreadId() == worker->threadId) {
        // Stopped from a buffer switch: the worker drains and ends after the
        // switch; the next start or stop from another thread waits for it.
        CancelIoEx(worker->handle, nullptr);
        return;
    }
    // A worker outside the host's callbacks always gets to its end: it is
    // waited for as long as it takes. One inside a callback may be held
    // there by the host (a host that holds a lock its switch takes while it
    // stops): after the tries it is left behind, with what it owns.
    bool ended = false;
    bool abandoned = false;
    for (int attempt = 1; !ended && !abandoned; ++attempt) {
        CancelIoEx(worker->handle, nullptr);
        PostQueuedCompletionStatus(worker->port->port, 0, 0, nullptr);
        ended = WaitForSingleObject(worker->thread, kStopWaitMs) == WAIT_OBJECT_0;
        if (!ended && attempt >= kStopTries) {
            int inHost = kWorkerInHost;
            abandoned = worker->state.compare_exchange_strong(inHost, kWorkerAbandoned);
        }
    }
    CloseHandle(worker->thread);
    m_worker = nullptr;
    if (ended) {
        FreeWorker(worker, true);
    } else if (worker->released.exchange(true)) {
        // It ended since the last look.
        FreeWorker(worker, worker->inFlight.load() == 0);
    }
    // Otherwise the worker frees itself when it ends.
}

void AsioDirectSound::FreeWorker(Worker* worker, bool withRecords)
{
    // Records a request may still point at are kept.
    if (withRecords) {
        for (int i = 0; i < worker->recordCount; ++i) {
            HeapFree(GetProcessHeap(), 0, worker->records[i]);
        }
    }
    ReleaseBuffers(worker->buffers);
    ReleasePort(worker->port);
    delete worker;
}

DWORD WINAPI AsioDirectSound::WorkerThread(LPVOID parameter)
{
    auto* worker = static_cast<Worker*>(parameter);
    const DWORD result = RunWorker(worker);
    // A worker its stop gave up on frees itself; the object may be gone.
    if (worker->released.exchange(true)) {
        FreeWorker(worker, worker->inFlight.load() == 0);
    }
    return result;
}

bool AsioDirectSound::LeaveHost(Worker* worker)
{
    int inHost = kWorkerInHost;
    return worker->state.compare_exchange_strong(inHost, kWorkerRunning);
}

// Touches the object only while it may: up to a stop that gives up on it,
// which happens only inside a host callback. From then on only what the
// worker owns (its records, its port) is used, to drain its requests.
DWORD AsioDirectSound::RunWorker(Worker* worker)
{
    t_worker = worker;
    AsioDirectSound* self = worker->owner;
    DWORD taskIndex = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &taskIndex);
    if (task != nullptr) {
        AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL);
    }
    while (worker->recordCount < kMaxRecords) {
        auto* record = static_cast<ASIO_NOTIFY_RECORD*>(
            HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ASIO_NOTIFY_RECORD)));
        if (record == nullptr) {
            break;
        }
        worker->records[worker->recordCount++] = record;
    }
    for (int i = 0; i < worker->recordCount; ++i) {
        ASIO_NOTIFY_RECORD* record = worker->records[i];
        std::memset(record, 0, sizeof(*record));
        worker->inFlight.fetch_add(1);
        const DWORD issued = AsioDeviceIssueNotify(record);
        if (issued != ERROR_IO_PENDING && issued != 0) {
            worker->inFlight.fetch_sub(1);
        }
    }
    SetEvent(self->m_readyEvent);

    DWORD lastError = 0;
    while (!(worker->exit.load() && worker->inFlight.load() == 0)) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(worker->port->port, &bytes, &key, &overlapped, INFINITE);
        if (overlapped == nullptr) {
            if (!ok) {
                lastError = GetLastError();
                break;
            }
            continue;  // a wake-up from stop
        }
        auto* record = reinterpret_cast<ASIO_NOTIFY_RECORD*>(overlapped);
        worker->inFlight.fetch_sub(1);
        if (worker->exit.load()) {
            continue;
        }
        const DWORD error = ok ? 0 : GetLastError();
        if (error != 0 && error != ERROR_OPERATION_ABORTED) {
            continue;  // the device is gone: the record is dropped
        }
        const CNTRL_NOTIFY_BLOCK block = record->Block;
        std::memset(record, 0, sizeof(*record));
        worker->inFlight.fetch_add(1);
        const DWORD issued = AsioDeviceIssueNotify(record);
        if (issued != ERROR_IO_PENDING && issued != 0) {
            worker->inFlight.fetch_sub(1);
        }
        if (error == 0 && !self->HandleNotification(worker, block)) {
            // Given up on inside the host: the exit flag is set, and the
            // loop only drains what is still in flight.
            continue;
        }
    }
    if (task != nullptr) {
        AvRevertMmThreadCharacteristics(task);
    }
    t_worker = nullptr;
    return lastError;
}

bool AsioDirectSound::HandleNotification(Worker* worker, const CNTRL_NOTIFY_BLOCK& block)
{
    if (!m_started.load()) {
        return true;
    }
    m_missedNotifications.fetch_add(block.MissedCount, std::memory_order_relaxed);
    const LONG deviceBufferSize = AsioStatusBufferSize();
    // A rate changed elsewhere (the control panel) makes the host's buffers
    // run at a rate it does not know: it is told to reopen, as for a size.
    const bool rateChanged = AsioDeviceSampleRate() != m_workerRate;
    if (deviceBufferSize != m_hostBufferSize || rateChanged) {
        // Nothing is switched: the host's buffers have the size they were
        // made with until it makes them again.
        if (m_haveCallbacks && m_callbacks.asioMessage != nullptr) {
            worker->state.store(kWorkerInHost);
            if (deviceBufferSize != m_hostBufferSize) {
                m_callbacks.asioMessage(kAsioBufferSizeChange, deviceBufferSize, nullptr, nullptr);
            }
            m_callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
            if (!LeaveHost(worker)) {
                return false;
            }
        }
        if (++m_mismatches > kMaxMismatches) {
            stop();
        }
        return true;
    }
    AsioStatusSetAlive(true);
    return DecideSwitches(worker);
}

bool AsioDirectSound::DecideSwitches(Worker* worker)
{
    m_systemTimeNs.store(static_cast<ULONGLONG>(timeGetTime()) * 1'000'000ull, std::memory_order_release);
    if (!m_started.load() || !m_haveCallbacks) {
        return true;
    }
    const long b = m_hostBufferSize;
    long switches = 0;
    if (m_inputCount > 0) {
        LONG fill = kLargestFill;
        for (int i = 0; i < m_inputCount; ++i) {
            if (m_inputs[i].ring != nullptr) {
                fill = std::min<LONG>(fill, AsioRingFill(m_inputs[i].ring));
            }
        }
        const AsioSwitchDecision decision = DecideInputSwitches(fill == kLargestFill ? 0 : fill, b, m_maxSwitches);
        if (decision.droppedFrames > 0) {
            // Too far behind to catch up in time: the oldest audio goes.
            const long drop = decision.droppedFrames;
            for (int i = 0; i < m_inputCount; ++i) {
                if (m_inputs[i].ring != nullptr && AsioRingFill(m_inputs[i].ring) >= drop) {
                    AsioRingAdvanceRead(m_inputs[i].ring, drop);
                }
            }
            m_samplePosition.store(m_samplePosition.load() + drop, std::memory_order_release);
            // The next switch's input is that much later; its output would
            // play as much earlier against it.
            m_loopDebt -= drop;
        }
        switches = decision.switches;
        AsioStatusLowerPendingFrames(switches * b);
    } else {
        const LONG pending = AsioStatusPendingFrames();
        const AsioSwitchDecision decision = DecideOutputSwitches(pending, b, m_maxSwitches);
        if (decision.pendingReset >= 0) {
            // Far behind (the host stalled): start again from m buffers
            // rather than run a burst of switches for hundreds of ms.
            AsioStatusExchangePendingFrames(decision.pendingReset);
            m_loopDebt -= pending / b * b - decision.pendingReset;
        }
        switches = decision.switches;
        AsioStatusLowerPendingFrames(switches * b);
    }
    for (long i = 0; i < switches; ++i) {
        if (worker->exit.load() || !m_started.load()) {
            break;
        }
        if (!BufferSwitch(worker)) {
            return false;
        }
    }
    return true;
}

AsioDirectSound::OutputStep AsioDirectSound::DecideOutputs()
{
    if (m_outputCount == 0) {
        return OutputStep::Drop;
    }
    LONG fill = kLargestFill;
    for (int i = 0; i < m_outputCount; ++i) {
        if (m_outputs[i].ring != nullptr) {
            fill = std::min<LONG>(fill, AsioRingFill(m_outputs[i].ring));
        }
    }
    if (fill == kLargestFill) {
        return OutputStep::Drop;
    }
    if (fill == 0 && m_buffersPerMs > 0) {
        return OutputStep::Write;
    }
    OutputStep step = fill < m_maxFill ? OutputStep::Write : OutputStep::DropAtCeiling;
    if (!m_settled) {
        m_windowMinimum = std::min(m_windowMinimum, fill);
        if (++m_windowCount >= m_window) {
            if (m_windowsToSkip > 0) {
                --m_windowsToSkip;
            } else {
                // Signed: a ring below target must never drop a buffer.
                if (static_cast<long>(m_windowMinimum) - m_targetFill < m_hostBufferSize) {
                    m_high = false;
                } else if (m_high && m_windowMinimum >= m_previousMinimum) {
                    m_settled = true;
                } else {
                    ++m_buffersToDrop;
                    m_high = true;
                }
                --m_windowsLeft;
                m_previousMinimum = m_windowMinimum;
                if (m_windowsLeft <= 0) {
                    m_settled = true;
                }
            }
            m_windowMinimum = kLargestFill;
            m_windowCount = 0;
        }
        if (!m_settled && m_buffersToDrop > 0) {
            --m_buffersToDrop;
            if (step == OutputStep::Write) {
                step = OutputStep::Drop;
            }
        }
    }
    return step;
}

bool AsioDirectSound::BufferSwitch(Worker* worker)
{
    const long b = m_hostBufferSize;
    const int h = m_half;
    for (int i = 0; i < m_inputCount; ++i) {
        Channel& channel = m_inputs[i];
        if (channel.ring == nullptr) {
            continue;
        }
        for (int look = 0; look <= kInputRetries; ++look) {
            if (AsioRingFill(channel.ring) >= b) {
                AsioRingRead(channel.ring, channel.halves + h * b, b);
                break;
            }
        }
    }
    // The position handed with a switch (and answered by getSamplePosition
    // during it) is that of the buffer's first sample, as ASIO's media
    // synchronisation has it: 0 in the first switch after a start, one
    // buffer more in each next one.
    worker->state.store(kWorkerInHost);
    if (m_timeInfoMode && m_callbacks.bufferSwitchTimeInfo != nullptr) {
        ASIOTimeStamp stamp{};
        getSamplePosition(&m_asioTime.timeInfo.samplePosition, &stamp);
        m_asioTime.timeInfo.systemTime = stamp;
        m_asioTime.timeInfo.flags |= m_timeInfoFlags.exchange(0);
        m_callbacks.bufferSwitchTimeInfo(&m_asioTime, h, ASIOTrue);
    } else if (m_callbacks.bufferSwitch != nullptr) {
        m_callbacks.bufferSwitch(h, ASIOTrue);
    }
    if (!LeaveHost(worker)) {
        // A stop gave up on this worker while the host held it: the object
        // may be gone, and with it everything but what the worker owns.
        return false;
    }
    m_asioTime.timeInfo.flags &= ~static_cast<unsigned long>(kSampleRateChanged | kClockSourceChanged);
    m_samplePosition.store(m_samplePosition.load() + b, std::memory_order_release);
    if (worker->exit.load()) {
        // Stopped while the host switched: the rings may be gone by now.
        return true;
    }
    WriteOutputs(h);
    m_half = 1 - h;
    return true;
}

// The loop keeper. The engine plays ASIO's output only in whole periods on
// all channels at once: a ring short of a period (a switch that came too
// late) is left alone and a silent period plays, so everything the host
// writes from then on plays a period later, for good. The engine counts
// those frames; the keeper leaves as many of the host's next frames out, so
// that the round trip is the one reported again right after the late
// switches caught up. Input dropped to catch up works the other way: as much
// silence goes in. A stream that is never late is never touched.
void AsioDirectSound::WriteOutputs(const int h)
{
    const OutputStep step = DecideOutputs();
    if (m_outputCount == 0) {
        return;
    }
    const ULONG gap = AsioStatusOutputGapFrames();
    m_loopDebt += static_cast<long>(gap - m_gapFramesSeen);
    m_gapFramesSeen = gap;
    const long b = m_hostBufferSize;
    if (step == OutputStep::Drop) {
        return;
    }
    if (step == OutputStep::DropAtCeiling) {
        // The ceiling keeps a grown loop from growing further; what it
        // leaves out is taken off what the keeper would.
        m_loopDebt -= std::min(std::max(m_loopDebt, 0L), b);
        return;
    }
    if (m_loopDebt < 0) {
        m_loopDebt += WriteSilence(-m_loopDebt);
    }
    const long skip = std::min(std::max(m_loopDebt, 0L), b);
    m_loopDebt -= skip;
    for (int i = 0; i < m_outputCount; ++i) {
        Channel& channel = m_outputs[i];
        if (channel.ring != nullptr) {
            AsioRingWrite(channel.ring, channel.halves + h * b + skip, static_cast<int32_t>(b - skip));
        }
    }
}
