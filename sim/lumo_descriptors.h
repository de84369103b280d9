// The Lumo i2's USB descriptors and the numbers they fix.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sim {

// Audio function entities.
inline constexpr std::uint8_t kClockSourceId = 1;
inline constexpr std::uint8_t kPlaybackFeatureUnitId = 10;
inline constexpr std::uint8_t kCaptureFeatureUnitId = 14;

inline constexpr std::uint8_t kPlaybackEndpoint = 0x01;  // isochronous OUT, asynchronous
inline constexpr std::uint8_t kFeedbackEndpoint = 0x81;  // isochronous IN, explicit feedback
inline constexpr std::uint8_t kCaptureEndpoint = 0x82;   // isochronous IN, asynchronous
inline constexpr std::uint8_t kMidiOutEndpoint = 0x03;   // bulk OUT
inline constexpr std::uint8_t kMidiInEndpoint = 0x83;    // bulk IN

inline constexpr std::uint16_t kStreamingMaxPacket = 1024;
inline constexpr std::uint16_t kFeedbackMaxPacket = 4;
inline constexpr std::uint16_t kBulkMaxPacket = 512;
inline constexpr std::uint16_t kExtraEndpointMaxPacket = 8;

inline constexpr std::uint8_t kConfigurationValue = 1;
inline constexpr std::uint8_t kManufacturerString = 1;
inline constexpr std::uint8_t kProductString = 2;
inline constexpr std::uint8_t kSerialNumberString = 3;

// Malformed descriptors that a test can ask the device to present.
struct DescriptorFaults {
    bool totalLength8 = false;         // the configuration's wTotalLength field says 8
    std::uint8_t stringLength3 = 0;    // this string's bLength says 3 (0: none)
    bool tooManyEndpoints = false;     // interface 0 declares 31 interrupt IN endpoints
    bool gappedInterfaces = false;     // interfaces numbered 0, 2, 3 (audio) and 4, 5 (MIDI)
};

// A real device has at most 30 endpoints besides endpoint 0, so the 31 extra
// endpoints of DescriptorFaults::tooManyEndpoints repeat the addresses 0x84-0x8F.
inline constexpr unsigned kExtraEndpointCount = 31;
constexpr bool IsExtraEndpointAddress(std::uint8_t address)
{
    return address >= 0x84 && address <= 0x8F;
}

struct InterfaceNumbers {
    std::uint8_t audioControl;
    std::uint8_t playback;
    std::uint8_t capture;
    std::uint8_t midiControl;
    std::uint8_t midiStreaming;
};

InterfaceNumbers InterfaceLayout(const DescriptorFaults& faults);

std::array<std::uint8_t, 18> BuildDeviceDescriptor(std::uint16_t vendorId, std::uint16_t productId);

// The full configuration descriptor with every interface and endpoint.
std::vector<std::uint8_t> BuildConfigurationDescriptor(const DescriptorFaults& faults);

// String 0: the language table (US English).
std::array<std::uint8_t, 4> BuildLanguageTable();

// A UTF-16LE string descriptor; `text` is at most 126 code units.
std::vector<std::uint8_t> BuildStringDescriptor(std::u16string_view text);

}  // namespace sim
