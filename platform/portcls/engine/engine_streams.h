// The audio engine's streaming loop, as Windows' engine streams a WaveRT pin:
// it opens the pin at the format the intersection answers, steps it STOP,
// ACQUIRE, PAUSE, RUN one state at a time (and back down when it closes),
// and then either
//   - position mode: polls the position about every 10 ms and writes (render)
//     or reads (capture) the cyclic buffer up to it, or
//   - event mode: allocates the buffer with notification, registers its
//     event, waits on it, and moves one packet per event. Render writes
//     packet 0 before RUN and then, at each event, exactly the packet after
//     the one GetPacketCount says is in progress, and reads the position and
//     the presentation position; capture reads packet by packet with
//     GetReadPacket for as long as the driver says more are ready, and
//     counts a packet number that skips as a discontinuity (the client
//     gets silence for the packets lost).
// A stream can be paused and resumed, and a position-mode poll can be made
// to come late, as a busy machine makes Windows' polls come late.
// It listens for each filter's format-change event; some time after one it
// runs the intersection again and reopens the streams whose rate no longer
// matches at the new format.
//
// The loop runs in the engine's process. In virtual time, RunFor() runs it
// on the calling thread, where its waits move the clock; in real time,
// Start() runs it on a thread of its own until Stop().
#pragma once

#include "audio_engine.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::audio {

enum class StreamMode { Position, Event };

// What a stream carries. Frames are counted from the stream's first frame
// and start again at 0 when the loop reopens it at another format.
class StreamClient {
public:
    virtual ~StreamClient() = default;
    // Render: `frames` frames from `first` on, in the stream's format.
    virtual void Render(ULONGLONG first, UCHAR* data, ULONG frames) = 0;
    // Capture: `frames` frames from `first` on.
    virtual void Capture(ULONGLONG first, const UCHAR* data, ULONG frames) = 0;
    // The stream was opened (first time, or again at another format).
    virtual void Opened(const WAVEFORMATEX& format) { (void)format; }
    // An observation of the stream's position: in position mode at each
    // poll, in event mode at each event. `time` is the machine's interrupt
    // time, `linearFrames` the frames moved since the stream ran.
    virtual void Observed(LONGLONG time, ULONGLONG linearFrames, bool event)
    {
        (void)time;
        (void)linearFrames;
        (void)event;
    }
};

struct StreamLoopOptions {
    ULONG pollMs = 10;           // position mode: how often the position is read
    ULONG positionBufferMs = 100;
    ULONG packetMs = 10;         // event mode: one packet's length
    ULONG packetCount = 4;
    ULONG reopenDelayMs = 50;    // after a format change, before the formats are read again
};

struct StreamStatus {
    NTSTATUS status = STATUS_SUCCESS;  // the first request that failed, or success
    ULONG rate = 0;
    ULONG opens = 0;                   // 1, plus one per reopen
    ULONGLONG frames = 0;              // moved since the last open
    ULONG events = 0;                  // notification events taken (event mode)
    ULONG latePackets = 0;             // packets not written in time: SetWritePacket answered late, or a count that skipped
    ULONG discontinuities = 0;         // capture packets whose number skipped one or more
    ULONG timestampErrors = 0;         // capture packets stamped later than they were read
    ULONG positionErrors = 0;          // presentation positions that went back, or ahead of what was written
    ULONG formatChanges = 0;           // format-change events seen on the filter
};

class StreamLoop {
public:
    explicit StreamLoop(AudioEngine& engine, StreamLoopOptions options = {});
    ~StreamLoop();
    StreamLoop(const StreamLoop&) = delete;
    StreamLoop& operator=(const StreamLoop&) = delete;

    // Opens a stream on the endpoint's streaming pin and runs it. `client`
    // must outlive the stream. The stream's number goes to `id`.
    NTSTATUS Open(const Endpoint& endpoint, StreamMode mode, StreamClient* client, size_t* id);
    // Steps the stream down and closes its pin and filter.
    void Close(size_t id);
    // RUN to PAUSE and back, as Windows pauses a stream: nothing is moved
    // meanwhile; at RUN render writes the packet after the one in progress.
    NTSTATUS Pause(size_t id);
    NTSTATUS Resume(size_t id);
    // Position mode: the stream's next poll comes `ms` later than due.
    void DelayNextPoll(size_t id, ULONG ms);
    void CloseAll();

    // Virtual time: runs the loop for `ms` of the clock on this thread.
    void RunFor(ULONG ms);
    // Real time: the loop on a thread of the engine's process.
    NTSTATUS Start();
    void Stop();

    StreamStatus Status(size_t id) const;

private:
    struct Stream;

    NTSTATUS OpenPin(Stream& s, const std::vector<UCHAR>& format);
    void ClosePin(Stream& s);
    void Service(Stream& s, LONGLONG now);
    void ServicePosition(Stream& s, LONGLONG now);
    void ServiceEvent(Stream& s, LONGLONG now);
    void FollowFormat(Stream& s, LONGLONG now);
    void MoveRender(Stream& s, ULONGLONG untilByte);
    void MoveCapture(Stream& s, ULONGLONG untilByte);
    NTSTATUS WriteNextPacket(Stream& s);
    void ReadPackets(Stream& s, LONGLONG now);
    void CheckPresentation(Stream& s);
    void Fail(Stream& s, NTSTATUS status);
    // One turn: wait until an event or the next poll is due (at most until
    // `end`), then serve every stream. Under m_lock except for the wait.
    void Turn(LONGLONG end);
    std::vector<HANDLE> WaitHandles();
    LONGLONG NextDue(LONGLONG end) const;

    AudioEngine& m_engine;
    StreamLoopOptions m_options;
    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<Stream>> m_streams;
    HANDLE m_thread = nullptr;
    HANDLE m_stop = nullptr;
};

}  // namespace platform::audio
