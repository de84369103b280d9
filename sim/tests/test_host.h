// A minimal host for driving the simulated device through its model interface
// in tests: one call per transaction, the bus microframe kept here.
#pragma once

#include "lumo_device.h"

#include <cstdint>
#include <span>
#include <vector>

namespace sim::test {

using platform::usb::Handshake;
using platform::usb::SetupPacket;
using platform::usb::TransferResult;

struct ControlAnswer {
    Handshake handshake;
    std::vector<std::uint8_t> data;
};

class TestHost {
public:
    explicit TestHost(LumoDevice& device) : m_device(device) {}

    ControlAnswer In(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                     std::uint16_t wLength)
    {
        std::vector<std::uint8_t> buffer(wLength);
        const TransferResult result = m_device.Control({bmRequestType, bRequest, wValue, wIndex, wLength}, buffer);
        buffer.resize(result.length);
        return {result.handshake, buffer};
    }

    Handshake Out(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                  std::vector<std::uint8_t> data = {})
    {
        const auto length = static_cast<std::uint16_t>(data.size());
        return m_device.Control({bmRequestType, bRequest, wValue, wIndex, length}, data).handshake;
    }

    ControlAnswer Descriptor(std::uint8_t type, std::uint8_t index, std::uint16_t length)
    {
        return In(0x80, 0x06, static_cast<std::uint16_t>((type << 8) | index), 0, length);
    }

    // The three class requests exactly as the audio driver sends them.
    Handshake SetRate(std::uint32_t rate)
    {
        return Out(0x21, 0x01, 0x0100, 0x0100,
                   {static_cast<std::uint8_t>(rate), static_cast<std::uint8_t>(rate >> 8),
                    static_cast<std::uint8_t>(rate >> 16), static_cast<std::uint8_t>(rate >> 24)});
    }
    Handshake SetMute(std::uint16_t wIndex, bool mute)
    {
        return Out(0x21, 0x01, 0x0100, wIndex, {static_cast<std::uint8_t>(mute ? 1 : 0)});
    }
    Handshake SetVolume(std::uint16_t wIndex, unsigned channel, std::int16_t value)
    {
        const auto raw = static_cast<std::uint16_t>(value);
        return Out(0x21, 0x01, static_cast<std::uint16_t>(0x0200 + channel + 1), wIndex,
                   {static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8)});
    }

    Handshake SelectAlternate(std::uint8_t interfaceNumber, std::uint8_t alternateSetting)
    {
        return Out(0x01, 0x0B, alternateSetting, interfaceNumber);
    }

    // Address 5, configuration 1.
    void Configure()
    {
        Out(0x00, 0x05, 5, 0);
        Out(0x00, 0x09, 1, 0);
    }

    // Configured, both streaming interfaces at alternate setting 1.
    void StartStreaming()
    {
        Configure();
        SelectAlternate(1, 1);
        SelectAlternate(2, 1);
    }

    void NextMicroframe() { m_device.Microframe(++m_microframe); }
    void RunMicroframes(std::uint64_t count)
    {
        for (std::uint64_t i = 0; i < count; ++i) {
            NextMicroframe();
        }
    }
    std::uint64_t CurrentMicroframe() const { return m_microframe; }

    // One capture packet of this microframe; the result's length in `last`.
    std::vector<std::uint8_t> ReadCapture(TransferResult* last = nullptr)
    {
        std::vector<std::uint8_t> packet(1024);
        const TransferResult result = m_device.IsoIn(kCaptureEndpoint, packet);
        packet.resize(result.handshake == Handshake::Ack ? result.length : 0);
        if (last != nullptr) {
            *last = result;
        }
        return packet;
    }

    std::uint32_t ReadFeedback(Handshake* handshake = nullptr)
    {
        std::uint8_t packet[4] = {};
        const TransferResult result = m_device.IsoIn(kFeedbackEndpoint, packet);
        if (handshake != nullptr) {
            *handshake = result.handshake;
        }
        return packet[0] | (packet[1] << 8) | (packet[2] << 16) | (std::uint32_t{packet[3]} << 24);
    }

    TransferResult SendPlayback(std::span<const std::uint8_t> packet)
    {
        return m_device.IsoOut(kPlaybackEndpoint, packet);
    }

    TransferResult SendMidi(std::span<const std::uint8_t> packet) { return m_device.BulkOut(kMidiOutEndpoint, packet); }

    // Every IN event packet the device has, read 512 bytes at a time.
    std::vector<std::uint8_t> ReadAllMidi()
    {
        std::vector<std::uint8_t> all;
        for (;;) {
            std::vector<std::uint8_t> packet(512);
            const TransferResult result = m_device.BulkIn(kMidiInEndpoint, packet);
            if (result.handshake != Handshake::Ack) {
                return all;
            }
            all.insert(all.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(result.length));
        }
    }

private:
    LumoDevice& m_device;
    std::uint64_t m_microframe = 0;
};

// Playback frames as the wire carries them.
inline std::vector<std::uint8_t> PackFrames(const std::vector<std::array<std::int32_t, kChannels>>& frames)
{
    std::vector<std::uint8_t> bytes(frames.size() * kBytesPerFrame);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        for (unsigned ch = 0; ch < kChannels; ++ch) {
            PutSample24(&bytes[f * kBytesPerFrame + ch * kBytesPerSample], frames[f][ch]);
        }
    }
    return bytes;
}

inline std::vector<std::array<std::int32_t, kChannels>> UnpackFrames(std::span<const std::uint8_t> bytes)
{
    std::vector<std::array<std::int32_t, kChannels>> frames(bytes.size() / kBytesPerFrame);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        for (unsigned ch = 0; ch < kChannels; ++ch) {
            frames[f][ch] = GetSample24(&bytes[f * kBytesPerFrame + ch * kBytesPerSample]);
        }
    }
    return frames;
}

}  // namespace sim::test
