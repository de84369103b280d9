// A stand-in for the Windows audio engine (audiodg and the endpoint builder):
// a simulated user process that finds the audio endpoints of KS filters
// through their device interfaces, reads each filter's pins, ranges and
// topology, follows the physical connection from a WaveRT filter to its
// topology filter and the jack behind it, and agrees on a format with the
// streaming pin (intersection, then proposal) as Windows does before it
// opens a stream. It reaches the kernel only through the user-mode gateway.
//
// The requests below are the single steps a stream is made of (state,
// buffer, positions, packets); StreamLoop (engine_streams.h) is the engine's
// own loop that makes them as Windows' engine does.
#pragma once

#include <ks.h>
#include <ksmedia.h>

#include "kernel.h"

#include <span>
#include <string>
#include <vector>

namespace platform::audio {

struct PinInfo {
    ULONG id = 0;
    KSPIN_DATAFLOW dataFlow{};
    KSPIN_COMMUNICATION communication{};
    bool hasCategory = false;
    GUID category{};
    std::u16string name;
    KSPIN_CINSTANCES instances{};
    // Each range's bytes (its FormatSize), and the attribute count of its list (0: none).
    std::vector<std::vector<UCHAR>> dataRanges;
    std::vector<ULONG> rangeAttributeCounts;
    // The filter and pin at the other end of a physical connection, if any.
    std::u16string connectedLink;
    ULONG connectedPin = 0;
};

struct FilterInfo {
    std::u16string link;
    std::u16string name;  // the reference string: what the driver registered the filter under
    std::vector<PinInfo> pins;
    std::vector<GUID> nodes;
    std::vector<KSTOPOLOGY_CONNECTION> connections;
};

enum class EndpointKind { Render, Capture };

struct Endpoint {
    EndpointKind kind{};
    FilterInfo wave;
    FilterInfo topology;
    ULONG streamingPin = 0;
    ULONG jackPin = 0;
    GUID jackCategory{};
    std::u16string jackName;
    // The streaming pin's format: the intersection's answer, accepted by the proposal.
    NTSTATUS formatStatus = STATUS_UNSUCCESSFUL;
    std::vector<UCHAR> format;
};

// A user event registered for a KS event; the KSEVENTDATA lives in the
// process's memory, where the driver's disable request finds it again.
struct EventRegistration {
    HANDLE event = nullptr;
    void* eventData = nullptr;
};

class AudioEngine {
public:
    AudioEngine();
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    PEPROCESS Process() const { return m_process; }

    // Every WaveRT endpoint: a filter listed as audio and real-time with one
    // streaming pin, whose bridge pin is physically connected to a topology
    // filter. Ordered by the wave filter's name.
    std::vector<Endpoint> FindEndpoints();

    std::vector<std::u16string> FilterLinks(const GUID& category);
    NTSTATUS OpenFilter(std::u16string_view link, HANDLE* filter);
    NTSTATUS ReadFilter(HANDLE filter, std::u16string_view link, FilterInfo* info);

    // IOCTL_KS_PROPERTY with the request and value in the process's memory.
    NTSTATUS Property(HANDLE file, std::span<const UCHAR> request, void* value, ULONG valueLength,
                      ULONG* returned);
    // Asks the size first, then the value.
    NTSTATUS PropertyBytes(HANDLE file, std::span<const UCHAR> request, std::vector<UCHAR>* value);

    // KSPROPERTY_PIN_DATAINTERSECTION with one client range.
    NTSTATUS Intersect(HANDLE filter, ULONG pin, std::span<const UCHAR> clientRange, std::vector<UCHAR>* result);
    // KSPROPERTY_PIN_PROPOSEDATAFORMAT (set).
    NTSTATUS Propose(HANDLE filter, ULONG pin, std::span<const UCHAR> format);
    // A pin instance with this format (and its attribute list, if the format has one).
    NTSTATUS CreatePin(HANDLE filter, ULONG pin, std::span<const UCHAR> format, HANDLE* pinHandle);

    NTSTATUS EnableEvent(HANDLE filter, const GUID& set, ULONG id, ULONG pin, EventRegistration* registration);
    NTSTATUS DisableEvent(HANDLE filter, EventRegistration& registration);
    // Whether the event was set since the last look (it is reset).
    bool TakeEvent(const EventRegistration& registration);

    NTSTATUS Close(HANDLE handle);

    // A stream pin's requests, as the engine makes them while it streams.
    // The pin's state (PortCls steps through the states in between).
    NTSTATUS SetPinState(HANDLE pin, KSSTATE state);
    // The cyclic buffer, mapped into the process; notificationCount 0 asks
    // for a buffer without notifications.
    NTSTATUS AllocateBuffer(HANDLE pin, ULONG requestedSize, ULONG notificationCount, UCHAR** buffer, ULONG* size);
    // An auto-reset event of the process, registered for the stream's packets.
    NTSTATUS RegisterNotification(HANDLE pin, HANDLE* event);
    // The registration undone (the caller still closes the event).
    NTSTATUS UnregisterNotification(HANDLE pin, HANDLE event);
    // Whether the handle's event was set (an auto-reset event is reset by the look).
    bool TakeHandle(HANDLE event);
    NTSTATUS Position(HANDLE pin, KSAUDIO_POSITION* position);
    NTSTATUS PacketCount(HANDLE pin, ULONG* count);
    // KSPROPERTY_RTAUDIO_PRESENTATION_POSITION: the frame the device presents and when.
    NTSTATUS PresentationPosition(HANDLE pin, KSAUDIO_PRESENTATION_POSITION* position);
    NTSTATUS SetWritePacket(HANDLE pin, ULONG packet);
    NTSTATUS GetReadPacket(HANDLE pin, KSRTAUDIO_GETREADPACKET_INFO* info);

    // The range the engine offers in an intersection: any PCM audio.
    static std::vector<UCHAR> ClientRange();

private:
    PEPROCESS m_process = nullptr;
    UCHAR* m_scratch = nullptr;  // the process's memory for requests and values
};

// "{XXXXXXXX-XXXX-...}"
std::u16string GuidText(const GUID& guid);
std::string Narrow(std::u16string_view text);

}  // namespace platform::audio
