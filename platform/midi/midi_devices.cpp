/*
    JUCE-shaped MIDI ports over WinMM. See midi_devices.h.

    An input keeps a few SysEx buffers queued with WinMM and hands them back
    as they return; its callbacks run on WinMM's input thread of the port and
    are shut out by stop() under a lock, so that stop() is a barrier. An
    output's background thread is a thread of the process that opened it and
    waits on an event in the machine's time.
*/
#include "midi_devices.h"

#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::midi
{

// Wraps to 0 after 2^32 ms, about 49.7 days, so due times in this file are compared by the sign of
// a 32-bit difference and not with a plain less-than.
juce::uint32 getMillisecondCounter() noexcept
{
    return (juce::uint32) timeGetTime();
}

namespace
{

// The length is not passed, so the text must end in a zero; callers force one in before they get
// here.
juce::String fromWide (const WCHAR* text)
{
    return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text)));
}

//==============================================================================
/** What the two directions of WinMM differ in, for the enumeration. */
struct InputApi
{
    using Handle = HMIDIIN;
    using Caps = MIDIINCAPSW;
    static UINT count()                                       { return midiInGetNumDevs(); }
    static MMRESULT caps (UINT i, Caps* c)                    { return midiInGetDevCapsW (i, c, sizeof (Caps)); }
    static MMRESULT message (Handle h, UINT m, DWORD_PTR a, DWORD_PTR b) { return midiInMessage (h, m, a, b); }
};

// Has the same member names as InputApi, so the templates below work for either direction. A
// member added to one is needed in the other as soon as a template uses it.
struct OutputApi
{
    using Handle = HMIDIOUT;
    using Caps = MIDIOUTCAPSW;
    static UINT count()                                       { return midiOutGetNumDevs(); }
    static MMRESULT caps (UINT i, Caps* c)                    { return midiOutGetDevCapsW (i, c, sizeof (Caps)); }
    static MMRESULT message (Handle h, UINT m, DWORD_PTR a, DWORD_PTR b) { return midiOutMessage (h, m, a, b); }
};

/** The device-interface path of a port, given as an open handle or as a
    device id in the handle's place; empty when the driver gives none.
*/
template <typename Api>
juce::String interfacePathOf (typename Api::Handle handleOrId)
{
    ULONG bytes = 0;

    // Accepts sizes from one WCHAR up to 4096 of them, 8192 bytes. Anything outside that counts as
    // no path, which keeps a bad answer from a driver from sizing the vector.
    if (Api::message (handleOrId, DRV_QUERYDEVICEINTERFACESIZE, (DWORD_PTR) &bytes, 0) != MMSYSERR_NOERROR
         || bytes < sizeof (WCHAR) || bytes > 4096 * sizeof (WCHAR))
        return {};

    // One element more than the driver asked for: 10 bytes give 6 WCHARs, and the sixth stays free
    // for the terminator even if the driver writes none.
    std::vector<WCHAR> path (bytes / sizeof (WCHAR) + 1, 0);

    if (Api::message (handleOrId, DRV_QUERYDEVICEINTERFACE, (DWORD_PTR) path.data(), bytes) != MMSYSERR_NOERROR)
        return {};

    path.back() = 0;
    return fromWide (path.data());
}

/** One port of the system's list with the id WinMM opens it by. */
struct ListedPort
{
    MidiDeviceInfo info;
    UINT deviceId = 0;
    juce::String path;   // empty when the driver gives none
    // Kept apart from info.identifier because later ports are compared by it; the suffixed
    // identifier would no longer match.
    juce::String base;   // the path, else the name: the identifier before its suffix
};

// Builds the list afresh on each call, asking the system for every port. Identifiers depend on the
// order of the list: with two equal ports, removing the first makes the second lose its "-2".
template <typename Api>
std::vector<ListedPort> listPorts()
{
    std::vector<ListedPort> ports;
    const UINT count = Api::count();

    for (UINT i = 0; i < count; ++i)
    {
        typename Api::Caps caps {};

        // A port that does not answer, such as one removed since the count was read, is left out.
        // The others keep their own number in deviceId, so an index into the result is not a
        // device id.
        if (Api::caps (i, &caps) != MMSYSERR_NOERROR)
            continue;

        caps.szPname[MAXPNAMELEN - 1] = 0;
        const auto name = fromWide (caps.szPname);
        // No port is open at this point, so the id itself travels in the handle's place.
        const auto path = interfacePathOf<Api> ((typename Api::Handle) (UINT_PTR) i);
        const auto base = path.isNotEmpty() ? path : name;

        // The second and later ports with the same identifier are told apart by a suffix.
        const auto sameSoFar = std::count_if (ports.begin(), ports.end(),
                                              [&] (const ListedPort& p) { return p.base == base; });
        // Three ports that share the base "Synth" become "Synth", "Synth-2" and "Synth-3": the
        // count of earlier ones is 0, 1 and 2, and the suffix is that count plus one.
        const auto identifier = sameSoFar == 0 ? base : base + "-" + juce::String ((int) sameSoFar + 1);

        ports.push_back ({ { name, identifier }, i, path, base });
    }

    return ports;
}

template <typename Api>
juce::Array<MidiDeviceInfo> availableDevices()
{
    juce::Array<MidiDeviceInfo> devices;

    for (auto& port : listPorts<Api>())
        devices.add (port.info);

    return devices;
}

/** The port with this identifier in the system's list as it is now. */
template <typename Api>
std::optional<ListedPort> findPort (const juce::String& identifier)
{
    // A port with neither path nor name would have an empty identifier, so an empty request is
    // turned down here and not matched to it.
    if (identifier.isEmpty())
        return {};

    for (auto& port : listPorts<Api>())
        if (port.info.identifier == identifier)
            return port;

    return {};
}

// Queued together these hold 8 * 4096 bytes, 32 KiB per input, which is what can arrive before the
// callback has to hand a buffer back.
constexpr int numSysExBuffers = 8;
constexpr DWORD sysExBufferSize = 4096;
constexpr size_t maxSysExSize = 1 << 20;
// This value and threadStopTimeoutMs are also written out in the comments of midi_devices.h;
// change them together.
constexpr juce::uint32 maxLatenessMs = 200;
constexpr DWORD threadStopTimeoutMs = 5000;

} // namespace

//==============================================================================
struct MidiInput::Pimpl
{
    MidiInput* owner = nullptr;
    MidiInputCallback* callback = nullptr;
    HMIDIIN handle = nullptr;

    std::mutex callbackLock;     // held while a callback runs; stop() takes it as a barrier
    bool active = false;         // under callbackLock
    // The bytes since the last F0; empty means that no message is in progress. Used under
    // callbackLock.
    std::vector<juce::uint8> sysEx;

    // The headers point into these vectors, so they must not be resized or freed while a header is
    // prepared.
    std::vector<std::vector<CHAR>> storage;
    std::unique_ptr<MIDIHDR[]> headers;

    // The instance value is the Pimpl's address as given to midiInOpen, so the object has to stay
    // where it is on the heap until the port is closed; moving the unique_ptr that owns it is
    // harmless.
    static void CALLBACK winmmCallback (HANDLE, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR)
    {
        reinterpret_cast<Pimpl*> (instance)->received (message, p1);
    }

    void received (UINT message, DWORD_PTR p1)
    {
        if (message != MIM_DATA && message != MIM_LONGDATA && message != MIM_LONGERROR)
            return;

        // Held through the user's callback as well. The mutex is not recursive, so a callback must
        // not call start() or stop() on its own input.
        std::lock_guard<std::mutex> guard (callbackLock);
        const double time = getMillisecondCounter() * 0.001;

        if (message == MIM_DATA)
        {
            if (! active)
                return;

            // The message is packed with the status byte lowest: 0x00403C90 unpacks to 90 3C 40.
            const juce::uint8 bytes[3] = { (juce::uint8) p1, (juce::uint8) (p1 >> 8), (juce::uint8) (p1 >> 16) };

            // Without a status byte the length cannot be looked up, and F0 and F7 belong to SysEx,
            // which arrives in the long buffers.
            if (bytes[0] < 0x80 || bytes[0] == 0xF0 || bytes[0] == 0xF7)
                return;

            // Drops the unused bytes of shorter messages: a program change, C0 05, has length 2
            // and its third byte is ignored.
            const int length = juce::MidiMessage::getMessageLengthFromFirstByte (bytes[0]);
            callback->handleIncomingMidiMessage (owner, juce::MidiMessage (bytes, length, time));
            return;
        }

        auto* header = reinterpret_cast<LPMIDIHDR> (p1);

        if (header == nullptr)
            return;

        // Buffers that come back while inactive are not queued again. Otherwise the reset in
        // stop() or close() would have its buffers put straight back; start() queues them when
        // they are needed.
        if (active)
        {
            if (message == MIM_LONGDATA)
                takeSysEx (*header, time);
            else
                sysEx.clear();

            // takeSysEx() has copied the bytes by now, so the buffer can be filled anew.
            header->dwBytesRecorded = 0;
            midiInAddBuffer (handle, header, sizeof (MIDIHDR));
        }
    }

    // A buffer holds the next piece of a SysEx message: its start, its end, or both.
    void takeSysEx (const MIDIHDR& header, double time)
    {
        const auto recorded = (size_t) std::min (header.dwBytesRecorded, header.dwBufferLength);

        if (recorded == 0)
            return;

        auto* bytes = reinterpret_cast<const juce::uint8*> (header.lpData);

        // A new start discards an unfinished message before it, so pieces of two messages are
        // never joined.
        if (bytes[0] == 0xF0)
            sysEx.clear();
        else if (sysEx.empty())
            return;   // the rest of a message whose start was lost

        // Exactly 1048576 bytes still pass; one more drops the whole message. As sysEx is then
        // empty, the remaining pieces are ignored too, until the next F0.
        if (sysEx.size() + recorded > maxSysExSize)
        {
            sysEx.clear();
            return;
        }

        sysEx.insert (sysEx.end(), bytes, bytes + recorded);

        // Only the last byte is looked at. A message of 10000 bytes that fills its buffers comes
        // as 4096, 4096 and 1808: two partial calls with 4096 and then 8192 bytes, then the whole
        // message.
        if (sysEx.back() == 0xF7)
        {
            callback->handleIncomingMidiMessage (owner, juce::MidiMessage (sysEx.data(), (int) sysEx.size(), time));
            sysEx.clear();
        }
        else
        {
            callback->handlePartialSysexMessage (owner, sysEx.data(), (int) sysEx.size(), time);
        }
    }

    // Needs an open handle. On failure some headers may already be prepared, so the caller must go
    // through close(), which undoes just those.
    bool prepareBuffers()
    {
        storage.assign (numSysExBuffers, std::vector<CHAR> (sysExBufferSize));
        headers.reset (new MIDIHDR[numSysExBuffers] {});

        for (int i = 0; i < numSysExBuffers; ++i)
        {
            headers[i].lpData = storage[(size_t) i].data();
            headers[i].dwBufferLength = sysExBufferSize;

            if (midiInPrepareHeader (handle, &headers[i], sizeof (MIDIHDR)) != MMSYSERR_NOERROR)
                return false;
        }

        return true;
    }

    void close()
    {
        if (handle == nullptr)
            return;

        // Makes WinMM give back the queued buffers, which have to be out of its queue before they
        // can be unprepared and the port closed. The input must be inactive by now.
        midiInReset (handle);

        // There are no headers yet when openDevice() gives up before prepareBuffers().
        if (headers != nullptr)
            for (int i = 0; i < numSysExBuffers; ++i)
                if (headers[i].dwFlags & MHDR_PREPARED)
                    midiInUnprepareHeader (handle, &headers[i], sizeof (MIDIHDR));

        midiInClose (handle);
        handle = nullptr;
    }
};

juce::Array<MidiDeviceInfo> MidiInput::getAvailableDevices()
{
    return availableDevices<InputApi>();
}

// Finds the port, opens it by id and then compares the path behind the handle with the listed one.
// Without a path both sides are empty and compare equal, so such ports still open.
std::unique_ptr<MidiInput> MidiInput::openDevice (const juce::String& deviceIdentifier, MidiInputCallback* callback)
{
    const auto port = findPort<InputApi> (deviceIdentifier);

    if (callback == nullptr || ! port.has_value())
        return {};

    auto impl = std::make_unique<Pimpl>();
    impl->callback = callback;

    if (midiInOpen (&impl->handle, port->deviceId, (DWORD_PTR) &Pimpl::winmmCallback, (DWORD_PTR) impl.get(),
                    CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
        return {};

    // The list may have changed since it was read: the id must still be this port.
    if (interfacePathOf<InputApi> (impl->handle) != port->path
         || ! impl->prepareBuffers())
    {
        // Pimpl has no destructor that releases the port, so this path has to close it explicitly.
        impl->close();
        return {};
    }

    auto* implPointer = impl.get();
    std::unique_ptr<MidiInput> input (new MidiInput (port->info, std::move (impl)));
    // Set in time for the first callback, because received() passes nothing on until start() makes
    // the input active.
    implPointer->owner = input.get();
    return input;
}

MidiInput::MidiInput (const MidiDeviceInfo& info, std::unique_ptr<Pimpl> impl)
    : deviceInfo (info), pimpl (std::move (impl))
{
}

MidiInput::~MidiInput()
{
    // Comes first so that the input is inactive when close() resets the port, and no user callback
    // runs during the teardown.
    stop();
    pimpl->close();
}

void MidiInput::start()
{
    {
        std::lock_guard<std::mutex> guard (pimpl->callbackLock);

        if (pimpl->active)
            return;

        // Set before the port starts, so that its first message is not thrown away. Bytes left
        // from before the last stop() are dropped, as their message cannot continue.
        pimpl->active = true;
        pimpl->sysEx.clear();
    }

    for (int i = 0; i < numSysExBuffers; ++i)
    {
        auto& header = pimpl->headers[i];

        // Picks up the buffers that stop() left out and skips those WinMM still holds, since a
        // buffer must not be queued twice.
        if ((header.dwFlags & MHDR_INQUEUE) == 0)
        {
            header.dwBytesRecorded = 0;
            midiInAddBuffer (pimpl->handle, &header, sizeof (MIDIHDR));
        }
    }

    midiInStart (pimpl->handle);
}

void MidiInput::stop()
{
    {
        // Released again before the reset below: received() takes the same lock for each returned
        // buffer, and holding it there could block both sides.
        std::lock_guard<std::mutex> guard (pimpl->callbackLock);   // waits for a callback in progress
        pimpl->active = false;
    }

    // The buffers come back through the callback, which now keeps them.
    midiInReset (pimpl->handle);
}

//==============================================================================
namespace
{
    // The outputs whose background thread runs, for backgroundSendersCaughtUp().
    std::mutex runningSendersLock;
    // Plain pointers that own nothing; an entry must be gone before its Pimpl is, which ~Pimpl()
    // ensures. Where both are needed, runningSendersLock is taken before queueLock.
    std::vector<MidiOutput::Pimpl*> runningSenders;
}

struct MidiOutput::Pimpl
{
    struct Pending
    {
        juce::uint32 due;
        juce::MidiMessage message;
    };

    HMIDIOUT handle = nullptr;
    // Keeps direct sends and the background thread from using the port at once. Separate from
    // queueLock, so a slow send does not hold up queueing.
    std::mutex sendLock;

    mutable std::mutex queueLock;
    std::deque<Pending> queue;    // in due order; equal times in the order queued
    bool sending = false;         // under queueLock: a message taken off the queue is on its way

    HANDLE wakeEvent = nullptr;
    HANDLE thread = nullptr;
    std::atomic<bool> threadShouldExit { false };
    std::atomic<bool> threadRunning { false };

    // Also releases a half-opened output when openDevice() returns early. The thread must have
    // ended before this runs; ~MidiOutput() waits for that.
    ~Pimpl()
    {
        {
            std::lock_guard<std::mutex> guard (runningSendersLock);
            std::erase (runningSenders, this);
        }

        if (wakeEvent != nullptr)
            CloseHandle (wakeEvent);

        if (handle != nullptr)
            midiOutClose (handle);
    }

    void send (const juce::MidiMessage& message)
    {
        const auto* data = message.getRawData();
        const int size = message.getRawDataSize();

        if (size <= 0)
            return;

        std::lock_guard<std::mutex> guard (sendLock);

        if (data[0] == 0xF0)
        {
            std::vector<CHAR> bytes (data, data + size);
            MIDIHDR header {};
            header.lpData = bytes.data();
            header.dwBufferLength = (DWORD) bytes.size();

            if (midiOutPrepareHeader (handle, &header, sizeof (header)) == MMSYSERR_NOERROR)
            {
                midiOutLongMsg (handle, &header, sizeof (header));
                midiOutUnprepareHeader (handle, &header, sizeof (header));
            }
            return;
        }

        // Status byte lowest, the reverse of the unpacking in MidiInput: 90 3C 40 becomes
        // 0x00403C90.
        DWORD packed = 0;

        for (int i = 0; i < std::min (size, 3); ++i)
            packed |= (DWORD) data[i] << (8 * i);

        midiOutShortMsg (handle, packed);
    }

    static DWORD WINAPI threadProc (LPVOID parameter)
    {
        static_cast<Pimpl*> (parameter)->run();
        return 0;
    }

    // Each pass either takes one due message and sends it, or sleeps until the front of the queue
    // is due or the event is set. After a send it looks again without waiting, so overdue messages
    // go out back to back.
    void run()
    {
        while (! threadShouldExit.load())
        {
            const auto now = getMillisecondCounter();
            DWORD waitMs = INFINITE;
            std::optional<Pending> next;

            {
                std::lock_guard<std::mutex> guard (queueLock);

                if (! queue.empty())
                {
                    // The signed difference survives the counter's wrap: due 5 with now 0xFFFFFFFB
                    // gives 10 ms to wait, not a message long overdue.
                    const auto early = (juce::int32) (queue.front().due - now);

                    if (early > 0)
                    {
                        waitMs = (DWORD) early;
                    }
                    else
                    {
                        next.emplace (std::move (queue.front()));
                        queue.pop_front();
                        // Set under the same lock as the removal, so hasPendingMessages() cannot
                        // see an empty queue while this message is still to be sent.
                        sending = true;
                    }
                }
            }

            if (next.has_value())
            {
                // Here now is at or past due, so the unsigned difference is the lateness. Due at
                // 1000, a message is sent at 1200 and dropped at 1201.
                if (now - next->due <= maxLatenessMs)
                    send (next->message);

                std::lock_guard<std::mutex> guard (queueLock);
                sending = false;
                continue;
            }

            WaitForSingleObject (wakeEvent, waitMs);
        }
    }
};

juce::Array<MidiDeviceInfo> MidiOutput::getAvailableDevices()
{
    return availableDevices<OutputApi>();
}

std::unique_ptr<MidiOutput> MidiOutput::openDevice (const juce::String& deviceIdentifier)
{
    const auto port = findPort<OutputApi> (deviceIdentifier);

    if (! port.has_value())
        return {};

    auto impl = std::make_unique<Pimpl>();

    if (midiOutOpen (&impl->handle, port->deviceId, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR)
    {
        // ~Pimpl() closes any handle that is not null, so nothing may be left here after a failed
        // open.
        impl->handle = nullptr;
        return {};
    }

    if (interfacePathOf<OutputApi> (impl->handle) != port->path)
        return {};

    // Auto-reset and initially unset. A SetEvent that falls between the thread's look at the queue
    // and its wait stays pending, so the wake-up is not lost.
    impl->wakeEvent = CreateEventW (nullptr, FALSE, FALSE, nullptr);

    if (impl->wakeEvent == nullptr)
        return {};

    return std::unique_ptr<MidiOutput> (new MidiOutput (port->info, std::move (impl)));
}

MidiOutput::MidiOutput (const MidiDeviceInfo& info, std::unique_ptr<Pimpl> impl)
    : deviceInfo (info), pimpl (std::move (impl))
{
}

MidiOutput::~MidiOutput()
{
    stopBackgroundThread();

    // A thread that outlived the stop's time-out still uses the port.
    if (pimpl->thread != nullptr)
    {
        WaitForSingleObject (pimpl->thread, INFINITE);
        CloseHandle (pimpl->thread);
    }
}

void MidiOutput::sendMessageNow (const juce::MidiMessage& message)
{
    pimpl->send (message);
}

// Ignores sample positions and sends in the buffer's order. The send lock is taken per message, so
// another thread's messages can fall in between.
void MidiOutput::sendBlockOfMessagesNow (const juce::MidiBuffer& buffer)
{
    for (const auto metadata : buffer)
        pimpl->send (metadata.getMessage());
}

void MidiOutput::sendBlockOfMessages (const juce::MidiBuffer& buffer, double millisecondCounterToStartAt,
                                      double samplesPerSecondForBuffer)
{
    jassert (isBackgroundThreadRunning());
    jassert (samplesPerSecondForBuffer > 0.0);

    // Written as a negation so that NaN is turned away along with zero and negative rates.
    if (! (samplesPerSecondForBuffer > 0.0))
        return;

    const double msPerSample = 1000.0 / samplesPerSecondForBuffer;

    {
        std::lock_guard<std::mutex> guard (pimpl->queueLock);

        for (const auto metadata : buffer)
        {
            // With a start of 1000 and 48000 samples per second, position 480 is 10 ms in and
            // falls due at 1010.
            const double time = millisecondCounterToStartAt + metadata.samplePosition * msPerSample;
            // Rounded to whole milliseconds, then cut to 32 bits by way of int64 so that it wraps
            // as the counter does: 4294967300 becomes 4.
            const auto due = (juce::uint32) (juce::int64) std::llround (time);
            auto message = metadata.getMessage();
            message.setTimeStamp (time);

            // After every message due at or before this one.
            auto position = std::find_if (pimpl->queue.begin(), pimpl->queue.end(),
                                          [due] (const Pimpl::Pending& p) { return (juce::int32) (p.due - due) > 0; });
            pimpl->queue.insert (position, { due, std::move (message) });
        }
    }

    // The thread may be asleep without limit or until a later message, so it has to look at the
    // queue again. One signal is enough for the whole block.
    SetEvent (pimpl->wakeEvent);
}

// A message the thread has already taken off is still sent. The thread needs no signal: if it
// wakes at the old time, it finds nothing and sleeps on.
void MidiOutput::clearAllPendingMessages()
{
    std::lock_guard<std::mutex> guard (pimpl->queueLock);
    pimpl->queue.clear();
}

void MidiOutput::startBackgroundThread()
{
    if (pimpl->thread != nullptr)
        return;

    pimpl->threadShouldExit = false;
    DWORD id = 0;
    pimpl->thread = CreateThread (nullptr, 0, &Pimpl::threadProc, pimpl.get(), 0, &id);
    pimpl->threadRunning = pimpl->thread != nullptr;

    if (pimpl->threadRunning)
    {
        std::lock_guard<std::mutex> guard (runningSendersLock);
        runningSenders.push_back (pimpl.get());
    }
}

void MidiOutput::stopBackgroundThread()
{
    if (pimpl->thread != nullptr)
    {
        pimpl->threadShouldExit = true;
        SetEvent (pimpl->wakeEvent);

        // On a time-out the handle is kept, so that the destructor can wait for the thread before
        // the port closes.
        if (WaitForSingleObject (pimpl->thread, threadStopTimeoutMs) == WAIT_OBJECT_0)
        {
            CloseHandle (pimpl->thread);
            pimpl->thread = nullptr;
            pimpl->threadRunning = false;

            std::lock_guard<std::mutex> guard (runningSendersLock);
            std::erase (runningSenders, pimpl.get());
        }
    }

    clearAllPendingMessages();
}

bool backgroundSendersCaughtUp()
{
    // Read once, so that all outputs are judged against the same moment. Messages due later do not
    // count against the result.
    const auto now = getMillisecondCounter();
    std::lock_guard<std::mutex> guard (runningSendersLock);

    for (auto* sender : runningSenders)
    {
        std::lock_guard<std::mutex> queueGuard (sender->queueLock);

        if (sender->sending || (! sender->queue.empty() && (juce::int32) (sender->queue.front().due - now) <= 0))
            return false;
    }

    return true;
}

bool MidiOutput::hasPendingMessages() const
{
    std::lock_guard<std::mutex> guard (pimpl->queueLock);
    return pimpl->sending || ! pimpl->queue.empty();
}

bool MidiOutput::isBackgroundThreadRunning() const noexcept
{
    return pimpl->threadRunning.load();
}

} // namespace platform::midi
