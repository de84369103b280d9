#include "engine_streams.h"

#include "clock.h"
#include "gateway.h"
#include "process.h"

#include <algorithm>
#include <cstring>

namespace platform::audio {

namespace {

std::source_location Here(const std::source_location& location = std::source_location::current())
{
    return location;
}

// The machine's interrupt time; a client of a machine host asks the host's
// (to the millisecond).
LONGLONG Now()
{
    if (Kernel* kernel = Kernel::TryCurrent()) {
        return kernel->GetClock().Now();
    }
    return static_cast<LONGLONG>(gateway::InterruptTimeMs()) * Clock::kMillisecond;
}

// The WAVEFORMATEX behind a format's KSDATAFORMAT header; false when the
// bytes are too short to hold one.
bool WaveFormatOf(const std::vector<UCHAR>& format, WAVEFORMATEX* wave)
{
    if (format.size() < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) {
        return false;
    }
    std::memcpy(wave, format.data() + sizeof(KSDATAFORMAT), sizeof(*wave));
    return wave->nBlockAlign != 0 && wave->nSamplesPerSec != 0;
}

}  // namespace

struct StreamLoop::Stream {
    // What the stream was opened on.
    std::u16string link;
    ULONG pinId = 0;
    bool capture = false;
    StreamMode mode{};
    StreamClient* client = nullptr;

    HANDLE filter = nullptr;
    HANDLE pin = nullptr;
    HANDLE notification = nullptr;  // event mode
    EventRegistration formatChange;
    bool closed = false;
    bool failed = false;

    UCHAR* buffer = nullptr;
    ULONG size = 0;
    ULONG block = 0;
    ULONG packetBytes = 0;

    ULONGLONG linear = 0;   // bytes the position moved since RUN (position mode)
    ULONG lastOffset = 0;
    ULONGLONG moved = 0;    // bytes written (render) or read (capture) since the open
    ULONG lastWritten = 0;  // the last packet handed to SetWritePacket
    ULONG nextRead = 0;     // the capture packet GetReadPacket should answer next
    ULONGLONG lastPresented = 0;
    bool paused = false;
    LONGLONG nextPoll = 0;
    LONGLONG reopenAt = 0;  // 0: no format change pending
    bool notified = false;  // the loop's wait took the notification event
    bool changed = false;   // the loop's wait took the format-change event

    StreamStatus status;
};

StreamLoop::StreamLoop(AudioEngine& engine, StreamLoopOptions options) : m_engine(engine), m_options(options) {}

StreamLoop::~StreamLoop()
{
    Stop();
    CloseAll();
}

NTSTATUS StreamLoop::Open(const Endpoint& endpoint, StreamMode mode, StreamClient* client, size_t* id)
{
    auto s = std::make_unique<Stream>();
    s->link = endpoint.wave.link;
    s->pinId = endpoint.streamingPin;
    s->capture = endpoint.kind == EndpointKind::Capture;
    s->mode = mode;
    s->client = client;
    NTSTATUS status = m_engine.OpenFilter(s->link, &s->filter);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The format as Windows agrees on it: the driver's answer to the
    // engine's range, proposed back at open.
    std::vector<UCHAR> format;
    status = m_engine.Intersect(s->filter, s->pinId, AudioEngine::ClientRange(), &format);
    if (NT_SUCCESS(status)) {
        status = m_engine.EnableEvent(s->filter, KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, s->pinId,
                                      &s->formatChange);
    }
    std::lock_guard guard(m_lock);
    if (NT_SUCCESS(status)) {
        status = OpenPin(*s, format);
    }
    if (!NT_SUCCESS(status)) {
        if (s->formatChange.event != nullptr) {
            m_engine.DisableEvent(s->filter, s->formatChange);
        }
        m_engine.Close(s->filter);
        return status;
    }
    *id = m_streams.size();
    m_streams.push_back(std::move(s));
    return STATUS_SUCCESS;
}

NTSTATUS StreamLoop::OpenPin(Stream& s, const std::vector<UCHAR>& format)
{
    WAVEFORMATEX wave{};
    if (!WaveFormatOf(format, &wave)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = m_engine.Propose(s.filter, s.pinId, format);
    if (NT_SUCCESS(status)) {
        status = m_engine.CreatePin(s.filter, s.pinId, format, &s.pin);
    }
    if (!NT_SUCCESS(status)) {
        s.pin = nullptr;
        return status;
    }
    s.block = wave.nBlockAlign;
    const ULONG rate = wave.nSamplesPerSec;
    if (s.mode == StreamMode::Position) {
        const ULONG frames = std::max<ULONG>(1, static_cast<ULONG>(ULONGLONG{rate} * m_options.positionBufferMs / 1000));
        status = m_engine.AllocateBuffer(s.pin, frames * s.block, 0, &s.buffer, &s.size);
    } else {
        const ULONG packetFrames = std::max<ULONG>(1, static_cast<ULONG>(ULONGLONG{rate} * m_options.packetMs / 1000));
        status = m_engine.AllocateBuffer(s.pin, m_options.packetCount * packetFrames * s.block,
                                         m_options.packetCount, &s.buffer, &s.size);
        if (NT_SUCCESS(status)) {
            s.packetBytes = s.size / m_options.packetCount;
            status = m_engine.RegisterNotification(s.pin, &s.notification);
        }
    }
    if (NT_SUCCESS(status) && (s.size == 0 || s.size % s.block != 0)) {
        status = STATUS_INVALID_BUFFER_SIZE;
    }
    if (!NT_SUCCESS(status)) {
        ClosePin(s);
        return status;
    }
    s.linear = 0;
    s.lastOffset = 0;
    s.moved = 0;
    s.lastWritten = 0;
    s.nextRead = 0;
    s.lastPresented = 0;
    s.paused = false;
    s.reopenAt = 0;
    s.notified = false;
    s.status.rate = rate;
    s.status.frames = 0;
    s.status.opens += 1;
    s.client->Opened(wave);

    // Before the stream runs: in position mode the whole buffer, in event
    // mode the first packet.
    if (!s.capture) {
        MoveRender(s, s.mode == StreamMode::Event ? s.packetBytes : s.size);
    }
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) {
        status = m_engine.SetPinState(s.pin, state);
        if (!NT_SUCCESS(status)) {
            ClosePin(s);
            return status;
        }
    }
    const bool packets = s.mode == StreamMode::Event && !s.capture;
    if (packets) {
        status = m_engine.SetWritePacket(s.pin, 0);
    }
    if (NT_SUCCESS(status)) {
        status = m_engine.SetPinState(s.pin, KSSTATE_RUN);
    }
    if (NT_SUCCESS(status) && packets) {
        status = WriteNextPacket(s);
    }
    if (!NT_SUCCESS(status)) {
        ClosePin(s);
        return status;
    }
    s.nextPoll = Now() + LONGLONG{m_options.pollMs} * Clock::kMillisecond;
    return STATUS_SUCCESS;
}

void StreamLoop::ClosePin(Stream& s)
{
    if (s.pin != nullptr) {
        // One state at a time back down; a pin that never ran refuses
        // nothing of this.
        for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) {
            m_engine.SetPinState(s.pin, state);
        }
    }
    if (s.notification != nullptr) {
        // As Windows takes a stream down: the event's registration, then the
        // buffer and the pin with the handle.
        m_engine.UnregisterNotification(s.pin, s.notification);
        m_engine.Close(s.notification);
        s.notification = nullptr;
    }
    if (s.pin != nullptr) {
        m_engine.Close(s.pin);  // the port frees the buffer
        s.pin = nullptr;
    }
    s.buffer = nullptr;
    s.size = 0;
    s.packetBytes = 0;
}

void StreamLoop::Close(size_t id)
{
    std::lock_guard guard(m_lock);
    if (id >= m_streams.size() || m_streams[id]->closed) {
        return;
    }
    Stream& s = *m_streams[id];
    ClosePin(s);
    if (s.formatChange.event != nullptr) {
        m_engine.DisableEvent(s.filter, s.formatChange);
    }
    m_engine.Close(s.filter);
    s.filter = nullptr;
    s.closed = true;
}

void StreamLoop::CloseAll()
{
    size_t count;
    {
        std::lock_guard guard(m_lock);
        count = m_streams.size();
    }
    for (size_t id = 0; id < count; ++id) {
        Close(id);
    }
}

NTSTATUS StreamLoop::Pause(size_t id)
{
    std::lock_guard guard(m_lock);
    if (id >= m_streams.size() || m_streams[id]->closed || m_streams[id]->pin == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Stream& s = *m_streams[id];
    const NTSTATUS status = m_engine.SetPinState(s.pin, KSSTATE_PAUSE);
    s.paused = NT_SUCCESS(status);
    return status;
}

NTSTATUS StreamLoop::Resume(size_t id)
{
    std::lock_guard guard(m_lock);
    if (id >= m_streams.size() || m_streams[id]->closed || m_streams[id]->pin == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Stream& s = *m_streams[id];
    NTSTATUS status = m_engine.SetPinState(s.pin, KSSTATE_RUN);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    s.paused = false;
    if (s.mode == StreamMode::Event && !s.capture) {
        status = WriteNextPacket(s);
    }
    s.nextPoll = Now() + LONGLONG{m_options.pollMs} * Clock::kMillisecond;
    return status;
}

void StreamLoop::DelayNextPoll(size_t id, ULONG ms)
{
    std::lock_guard guard(m_lock);
    if (id < m_streams.size()) {
        m_streams[id]->nextPoll += LONGLONG{ms} * Clock::kMillisecond;
    }
}

StreamStatus StreamLoop::Status(size_t id) const
{
    std::lock_guard guard(m_lock);
    return id < m_streams.size() ? m_streams[id]->status : StreamStatus{STATUS_INVALID_PARAMETER};
}

void StreamLoop::Fail(Stream& s, NTSTATUS status)
{
    if (!s.failed) {
        s.failed = true;
        s.status.status = status;
    }
}

void StreamLoop::MoveRender(Stream& s, ULONGLONG untilByte)
{
    ProcessScope scope(m_engine.Process());
    while (s.moved < untilByte) {
        const ULONG offset = static_cast<ULONG>(s.moved % s.size);
        const ULONG bytes = static_cast<ULONG>(std::min<ULONGLONG>(untilByte - s.moved, s.size - offset));
        s.client->Render(s.moved / s.block, s.buffer + offset, bytes / s.block);
        s.moved += bytes;
        s.status.frames = s.moved / s.block;
    }
}

void StreamLoop::MoveCapture(Stream& s, ULONGLONG untilByte)
{
    ProcessScope scope(m_engine.Process());
    while (s.moved < untilByte) {
        const ULONG offset = static_cast<ULONG>(s.moved % s.size);
        const ULONG bytes = static_cast<ULONG>(std::min<ULONGLONG>(untilByte - s.moved, s.size - offset));
        s.client->Capture(s.moved / s.block, s.buffer + offset, bytes / s.block);
        s.moved += bytes;
        s.status.frames = s.moved / s.block;
    }
}

// The packet after the one in progress, and only that one, as Windows'
// engine writes it; a count that moved on meanwhile is a glitch, and the
// write goes to the packet then due.
NTSTATUS StreamLoop::WriteNextPacket(Stream& s)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        ULONG count = 0;
        NTSTATUS status = m_engine.PacketCount(s.pin, &count);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const ULONG next = count + 1;
        if (next <= s.lastWritten) {
            return STATUS_SUCCESS;
        }
        s.status.latePackets += next - s.lastWritten - 1;
        s.moved = ULONGLONG{next} * s.packetBytes;
        MoveRender(s, s.moved + s.packetBytes);
        s.lastWritten = next;
        status = m_engine.SetWritePacket(s.pin, next);
        if (status != STATUS_DATA_LATE_ERROR) {
            return status;
        }
        s.status.latePackets += 1;
    }
    return STATUS_SUCCESS;
}

// Capture packets one by one while the driver says more are ready. Each
// should be the one after the last (a gap is a discontinuity), stamped no
// later than now.
void StreamLoop::ReadPackets(Stream& s, LONGLONG now)
{
    for (;;) {
        KSRTAUDIO_GETREADPACKET_INFO info{};
        const NTSTATUS status = m_engine.GetReadPacket(s.pin, &info);
        if (status == STATUS_DEVICE_NOT_READY) {
            return;
        }
        if (!NT_SUCCESS(status)) {
            Fail(s, status);
            return;
        }
        if (info.PacketNumber < s.nextRead) {
            Fail(s, STATUS_INVALID_PARAMETER);  // a packet read twice
            return;
        }
        if (info.PacketNumber != s.nextRead) {
            // The driver wrote over packets the engine read too late: the
            // stream's time goes on, with silence where they were.
            s.status.discontinuities += 1;
            const std::vector<UCHAR> silence(s.packetBytes, 0);
            const ULONGLONG until = ULONGLONG{info.PacketNumber} * s.packetBytes;
            while (s.moved < until) {
                const ULONG bytes = static_cast<ULONG>(std::min<ULONGLONG>(until - s.moved, s.packetBytes));
                s.client->Capture(s.moved / s.block, silence.data(), bytes / s.block);
                s.moved += bytes;
            }
            s.status.frames = s.moved / s.block;
        }
        if (static_cast<LONGLONG>(info.PerformanceCounterValue) > now) {
            s.status.timestampErrors += 1;
        }
        s.nextRead = info.PacketNumber + 1;
        MoveCapture(s, ULONGLONG{s.nextRead} * s.packetBytes);
        if (!info.MoreData) {
            return;
        }
    }
}

// The presentation position never goes back, and never ahead of what the
// engine wrote.
void StreamLoop::CheckPresentation(Stream& s)
{
    KSAUDIO_PRESENTATION_POSITION position{};
    const NTSTATUS status = m_engine.PresentationPosition(s.pin, &position);
    if (!NT_SUCCESS(status)) {
        Fail(s, status);
        return;
    }
    if (position.u64PositionInBlocks < s.lastPresented || position.u64PositionInBlocks * s.block > s.moved) {
        s.status.positionErrors += 1;
    }
    s.lastPresented = position.u64PositionInBlocks;
}

void StreamLoop::ServicePosition(Stream& s, LONGLONG now)
{
    if (now < s.nextPoll) {
        return;
    }
    // On a 10 ms grid from the open, so late wake-ups do not add up; a
    // look that fell behind by a whole period starts the grid again.
    const LONGLONG period = LONGLONG{m_options.pollMs} * Clock::kMillisecond;
    s.nextPoll += period;
    if (s.nextPoll <= now) {
        s.nextPoll = now + period;
    }
    KSAUDIO_POSITION position{};
    const NTSTATUS status = m_engine.Position(s.pin, &position);
    if (!NT_SUCCESS(status)) {
        Fail(s, status);
        return;
    }
    // The render play offset and the capture write offset: the linear
    // position modulo the size, polled often enough never to lap it.
    const ULONG offset = static_cast<ULONG>((s.capture ? position.WriteOffset : position.PlayOffset) % s.size);
    s.linear += (offset + s.size - s.lastOffset) % s.size;
    s.lastOffset = offset;
    s.client->Observed(now, s.linear / s.block, false);
    if (s.capture) {
        MoveCapture(s, s.linear);
    } else {
        MoveRender(s, s.linear + s.size);
    }
}

void StreamLoop::ServiceEvent(Stream& s, LONGLONG now)
{
    if (!s.notified && !m_engine.TakeHandle(s.notification)) {
        return;
    }
    s.notified = false;
    s.status.events += 1;
    // Windows' engine reads the position at each pass as well.
    KSAUDIO_POSITION position{};
    NTSTATUS status = m_engine.Position(s.pin, &position);
    if (!NT_SUCCESS(status)) {
        Fail(s, status);
        return;
    }
    if (s.capture) {
        ReadPackets(s, now);
        s.client->Observed(now, s.moved / s.block, true);
        return;
    }
    CheckPresentation(s);
    ULONG count = 0;
    status = m_engine.PacketCount(s.pin, &count);
    if (!NT_SUCCESS(status)) {
        Fail(s, status);
        return;
    }
    s.client->Observed(now, ULONGLONG{count} * s.packetBytes / s.block, true);
    status = WriteNextPacket(s);
    if (!NT_SUCCESS(status)) {
        Fail(s, status);
    }
}

void StreamLoop::FollowFormat(Stream& s, LONGLONG now)
{
    if (s.changed || m_engine.TakeEvent(s.formatChange)) {
        s.changed = false;
        s.status.formatChanges += 1;
        // Windows reads the formats again some time after the notice, not
        // inside it; a second notice meanwhile moves the look on.
        s.reopenAt = now + LONGLONG{m_options.reopenDelayMs} * Clock::kMillisecond;
    }
    if (s.reopenAt == 0 || now < s.reopenAt) {
        return;
    }
    s.reopenAt = 0;
    std::vector<UCHAR> format;
    WAVEFORMATEX wave{};
    if (!NT_SUCCESS(m_engine.Intersect(s.filter, s.pinId, AudioEngine::ClientRange(), &format)) ||
        !WaveFormatOf(format, &wave) || (wave.nSamplesPerSec == s.status.rate && s.pin != nullptr && !s.failed)) {
        return;
    }
    ClosePin(s);
    s.failed = false;
    s.status.status = STATUS_SUCCESS;
    const NTSTATUS status = OpenPin(s, format);
    if (!NT_SUCCESS(status)) {
        Fail(s, status);
    }
}

void StreamLoop::Service(Stream& s, LONGLONG now)
{
    if (s.closed) {
        return;
    }
    FollowFormat(s, now);
    if (s.pin == nullptr || s.failed || s.paused) {
        return;
    }
    if (s.mode == StreamMode::Position) {
        ServicePosition(s, now);
    } else {
        ServiceEvent(s, now);
    }
}

std::vector<HANDLE> StreamLoop::WaitHandles()
{
    std::vector<HANDLE> handles;
    if (m_stop != nullptr) {
        handles.push_back(m_stop);
    }
    for (const auto& s : m_streams) {
        if (s->closed) {
            continue;
        }
        if (s->formatChange.event != nullptr) {
            handles.push_back(s->formatChange.event);
        }
        if (s->notification != nullptr && !s->failed) {
            handles.push_back(s->notification);
        }
    }
    return handles;
}

LONGLONG StreamLoop::NextDue(LONGLONG end) const
{
    LONGLONG due = end;
    for (const auto& s : m_streams) {
        if (s->closed) {
            continue;
        }
        if (s->mode == StreamMode::Position && s->pin != nullptr && !s->failed && !s->paused) {
            due = std::min(due, s->nextPoll);
        }
        if (s->reopenAt != 0) {
            due = std::min(due, s->reopenAt);
        }
    }
    return due;
}

void StreamLoop::Turn(LONGLONG end)
{
    std::vector<HANDLE> handles;
    LONGLONG due;
    {
        std::lock_guard guard(m_lock);
        handles = WaitHandles();
        due = NextDue(end);
    }
    ProcessScope scope(m_engine.Process());
    const LONGLONG now = Now();
    if (due > now) {
        const ULONG timeout =
            static_cast<ULONG>((due - now + Clock::kMillisecond - 1) / Clock::kMillisecond);
        if (handles.empty()) {
            gateway::Delay(&timeout, Here());
        } else {
            const NTSTATUS status = gateway::Wait(handles, false, &timeout, Here());
            const size_t index = static_cast<size_t>(status - STATUS_WAIT_0);
            if (status >= STATUS_WAIT_0 && index < handles.size()) {
                // An auto-reset event the wait took: hand it to its stream.
                std::lock_guard guard(m_lock);
                for (auto& s : m_streams) {
                    s->notified |= !s->closed && s->notification == handles[index];
                    s->changed |= !s->closed && s->formatChange.event == handles[index];
                }
            }
        }
    }
    std::lock_guard guard(m_lock);
    const LONGLONG served = Now();
    for (auto& s : m_streams) {
        Service(*s, served);
    }
}

void StreamLoop::RunFor(ULONG ms)
{
    const LONGLONG end = Now() + LONGLONG{ms} * Clock::kMillisecond;
    do {
        Turn(end);
    } while (Now() < end);
}

NTSTATUS StreamLoop::Start()
{
    if (m_thread != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ProcessScope scope(m_engine.Process());
    NTSTATUS status = gateway::CreateEventObject(true, false, &m_stop, Here());
    if (!NT_SUCCESS(status)) {
        m_stop = nullptr;
        return status;
    }
    ULONG threadId = 0;
    status = gateway::CreateThread(
        [this]() -> ULONG {
            const ULONG zero = 0;
            const HANDLE stop[] = {m_stop};
            while (gateway::Wait(stop, false, &zero, Here()) == STATUS_TIMEOUT) {
                Turn(Now() + 100 * Clock::kMillisecond);
            }
            return 0;
        },
        &m_thread, &threadId, Here());
    if (!NT_SUCCESS(status)) {
        gateway::Close(m_stop, Here());
        m_stop = nullptr;
        m_thread = nullptr;
    }
    return status;
}

void StreamLoop::Stop()
{
    if (m_thread == nullptr) {
        return;
    }
    ProcessScope scope(m_engine.Process());
    gateway::SetEvent(m_stop, Here());
    const HANDLE thread[] = {m_thread};
    gateway::Wait(thread, false, nullptr, Here());
    gateway::Close(m_thread, Here());
    gateway::Close(m_stop, Here());
    m_thread = nullptr;
    m_stop = nullptr;
}

}  // namespace platform::audio
