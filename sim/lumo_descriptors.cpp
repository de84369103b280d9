#include "lumo_descriptors.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace sim {

namespace {

// Device: high speed, composite with interface association descriptors
// (class EF/02/01), 64-byte endpoint 0, one configuration.
constexpr std::uint8_t kDevice[18] = {
    0x12, 0x01, 0x00, 0x02,  // bLength, DEVICE, bcdUSB 2.00
    0xEF, 0x02, 0x01, 0x40,  // misc / common / IAD, bMaxPacketSize0 64
    0x00, 0x00, 0x00, 0x00,  // idVendor, idProduct (patched)
    0x00, 0x01,              // bcdDevice 1.00
    0x01, 0x02, 0x03,        // iManufacturer, iProduct, iSerialNumber
    0x01,                    // bNumConfigurations
};
constexpr std::size_t kVendorOffset = 8;
constexpr std::size_t kProductOffset = 10;

// Configuration 1
//
//  IAD 0-2  audio function, USB Audio Class 2.0
//    interface 0  AudioControl
//        clock source 1 (internal, rate set by the host)
//        playback:  IT 2 USB streaming --> FU 10 --> OT 3 line out
//        capture:   IT 4 line in       --> FU 14 --> OT 5 USB streaming
//        FU 10 and FU 14: master mute, volume on channels 1-6
//    interface 1  AudioStreaming, playback (terminal 2)
//        alt 0  no endpoints
//        alt 1  EP 0x01 iso OUT async 1024 B every microframe
//               EP 0x81 iso IN feedback 4 B every 1 ms
//    interface 2  AudioStreaming, capture (terminal 5)
//        alt 0  no endpoints
//        alt 1  EP 0x82 iso IN async 1024 B every microframe
//  IAD 3-4  MIDI function, USB-MIDI 1.0
//    interface 3  AudioControl (header only)
//    interface 4  MIDIStreaming, cables 0-2:
//        host --> EP 0x03 --> embedded IN jack 1/2/3 --> external OUT jack 10/11/12 --> port
//        port --> external IN jack 4/5/6 --> embedded OUT jack 7/8/9 --> EP 0x83 --> host
//
// Six channels of 3-byte, 24-bit PCM each way; no spatial channel assignment.
constexpr std::uint8_t kConfiguration[] = {
    // configuration: wTotalLength 450, 5 interfaces, value 1, bus powered, 500 mA
    0x09, 0x02, 0xC2, 0x01, 0x05, 0x01, 0x00, 0x80, 0xFA,

    // IAD: interfaces 0-2, audio, subclass undefined, protocol AF 2.0
    0x08, 0x0B, 0x00, 0x03, 0x01, 0x00, 0x20, 0x00,

    // interface 0 alt 0: AudioControl, IP 2.0, no endpoints
    0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x20, 0x00,
    // AC header: ADC 2.00, category I/O box, class-specific total 143
    0x09, 0x24, 0x01, 0x00, 0x02, 0x08, 0x8F, 0x00, 0x00,
    // clock source 1: internal programmable; sampling frequency host programmable
    0x08, 0x24, 0x0A, 0x01, 0x03, 0x03, 0x00, 0x00,
    // input terminal 2: USB streaming, clock 1, 6 channels
    0x11, 0x24, 0x02, 0x02, 0x01, 0x01, 0x00, 0x01, 0x06,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // feature unit 10 from 2: master mute, volume on channels 1-6
    0x22, 0x24, 0x06, 0x0A, 0x02,
    0x03, 0x00, 0x00, 0x00,
    0x0C, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00,
    0x0C, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00,
    0x00,
    // output terminal 3: line connector, from 10, clock 1
    0x0C, 0x24, 0x03, 0x03, 0x03, 0x06, 0x00, 0x0A, 0x01, 0x00, 0x00, 0x00,
    // input terminal 4: line connector, clock 1, 6 channels
    0x11, 0x24, 0x02, 0x04, 0x03, 0x06, 0x00, 0x01, 0x06,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // feature unit 14 from 4: master mute, volume on channels 1-6
    0x22, 0x24, 0x06, 0x0E, 0x04,
    0x03, 0x00, 0x00, 0x00,
    0x0C, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00,
    0x0C, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00,
    0x00,
    // output terminal 5: USB streaming, from 14, clock 1
    0x0C, 0x24, 0x03, 0x05, 0x01, 0x01, 0x00, 0x0E, 0x01, 0x00, 0x00, 0x00,

    // interface 1 alt 0: AudioStreaming, no endpoints
    0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x20, 0x00,
    // interface 1 alt 1: AudioStreaming, 2 endpoints
    0x09, 0x04, 0x01, 0x01, 0x02, 0x01, 0x02, 0x20, 0x00,
    // AS general: terminal 2, type I PCM, 6 channels
    0x10, 0x24, 0x01, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
    // type I format: 3-byte subslot, 24 bits
    0x06, 0x24, 0x02, 0x01, 0x03, 0x18,
    // EP 0x01: isochronous, asynchronous, data, 1024 bytes, every microframe
    0x07, 0x05, 0x01, 0x05, 0x00, 0x04, 0x01,
    // class-specific isochronous data endpoint
    0x08, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    // EP 0x81: isochronous, feedback, 4 bytes, every 8 microframes
    0x07, 0x05, 0x81, 0x11, 0x04, 0x00, 0x04,

    // interface 2 alt 0: AudioStreaming, no endpoints
    0x09, 0x04, 0x02, 0x00, 0x00, 0x01, 0x02, 0x20, 0x00,
    // interface 2 alt 1: AudioStreaming, 1 endpoint
    0x09, 0x04, 0x02, 0x01, 0x01, 0x01, 0x02, 0x20, 0x00,
    // AS general: terminal 5, type I PCM, 6 channels
    0x10, 0x24, 0x01, 0x05, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
    // type I format: 3-byte subslot, 24 bits
    0x06, 0x24, 0x02, 0x01, 0x03, 0x18,
    // EP 0x82: isochronous, asynchronous, data, 1024 bytes, every microframe
    0x07, 0x05, 0x82, 0x05, 0x00, 0x04, 0x01,
    // class-specific isochronous data endpoint
    0x08, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,

    // IAD: interfaces 3-4, audio, MIDI streaming
    0x08, 0x0B, 0x03, 0x02, 0x01, 0x03, 0x00, 0x00,

    // interface 3 alt 0: AudioControl (audio 1.0), no endpoints
    0x09, 0x04, 0x03, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
    // AC header: ADC 1.00, total 9, one streaming interface: 4
    0x09, 0x24, 0x01, 0x00, 0x01, 0x09, 0x00, 0x01, 0x04,

    // interface 4 alt 0: MIDIStreaming, 2 endpoints
    0x09, 0x04, 0x04, 0x00, 0x02, 0x01, 0x03, 0x00, 0x00,
    // MS header: MSC 1.00, total 129 (jacks and endpoints)
    0x07, 0x24, 0x01, 0x00, 0x01, 0x81, 0x00,
    // embedded IN jacks 1, 2, 3 (from the host)
    0x06, 0x24, 0x02, 0x01, 0x01, 0x00,
    0x06, 0x24, 0x02, 0x01, 0x02, 0x00,
    0x06, 0x24, 0x02, 0x01, 0x03, 0x00,
    // external IN jacks 4, 5, 6 (from the ports)
    0x06, 0x24, 0x02, 0x02, 0x04, 0x00,
    0x06, 0x24, 0x02, 0x02, 0x05, 0x00,
    0x06, 0x24, 0x02, 0x02, 0x06, 0x00,
    // embedded OUT jacks 7, 8, 9 (to the host) fed by 4, 5, 6
    0x09, 0x24, 0x03, 0x01, 0x07, 0x01, 0x04, 0x01, 0x00,
    0x09, 0x24, 0x03, 0x01, 0x08, 0x01, 0x05, 0x01, 0x00,
    0x09, 0x24, 0x03, 0x01, 0x09, 0x01, 0x06, 0x01, 0x00,
    // external OUT jacks 10, 11, 12 (to the ports) fed by 1, 2, 3
    0x09, 0x24, 0x03, 0x02, 0x0A, 0x01, 0x01, 0x01, 0x00,
    0x09, 0x24, 0x03, 0x02, 0x0B, 0x01, 0x02, 0x01, 0x00,
    0x09, 0x24, 0x03, 0x02, 0x0C, 0x01, 0x03, 0x01, 0x00,
    // EP 0x03: bulk OUT, 512 bytes
    0x09, 0x05, 0x03, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00,
    // MS bulk endpoint: cables 0, 1, 2 = embedded IN jacks 1, 2, 3
    0x07, 0x25, 0x01, 0x03, 0x01, 0x02, 0x03,
    // EP 0x83: bulk IN, 512 bytes
    0x09, 0x05, 0x83, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00,
    // MS bulk endpoint: cables 0, 1, 2 = embedded OUT jacks 7, 8, 9
    0x07, 0x25, 0x01, 0x03, 0x07, 0x08, 0x09,
};
static_assert(sizeof(kConfiguration) == 450);

constexpr std::uint8_t kInterfaceDescriptor = 0x04;
constexpr std::uint8_t kEndpointDescriptor = 0x05;
constexpr std::uint8_t kAssociationDescriptor = 0x0B;
constexpr std::uint8_t kClassInterfaceDescriptor = 0x24;

// Calls visit(offset) for every descriptor of a well-formed table.
template <typename Visit>
void ForEachDescriptor(const std::vector<std::uint8_t>& d, Visit visit)
{
    for (std::size_t i = 0; i + 2 <= d.size() && d[i] >= 2; i += d[i]) {
        visit(i);
    }
}

// Audio function numbered 0, 2, 3 and MIDI function 4, 5: every interface
// number above 0 moves up by one, and the references to them follow.
void OpenGapAfterInterfaceZero(std::vector<std::uint8_t>& d)
{
    bool inMidiControl = false;
    ForEachDescriptor(d, [&](std::size_t i) {
        switch (d[i + 1]) {
        case kAssociationDescriptor:
            if (d[i + 2] == 0) {
                ++d[i + 3];  // interfaces 0-3, with 1 absent
            } else {
                ++d[i + 2];
            }
            break;
        case kInterfaceDescriptor:
            inMidiControl = d[i + 5] == 0x01 && d[i + 6] == 0x01 && d[i + 7] == 0x00;
            if (d[i + 2] != 0) {
                ++d[i + 2];
            }
            break;
        case kClassInterfaceDescriptor:
            if (inMidiControl && d[i + 2] == 0x01) {  // header: baInterfaceNr list from byte 8
                for (std::size_t k = 8; k < d[i]; ++k) {
                    ++d[i + k];
                }
            }
            break;
        default:
            break;
        }
    });
}

// Interrupt IN endpoints appended to interface 0's descriptors.
void AddExtraEndpoints(std::vector<std::uint8_t>& d)
{
    std::size_t interfaceZero = 0;
    std::size_t insertAt = 0;
    ForEachDescriptor(d, [&](std::size_t i) {
        if (d[i + 1] != kInterfaceDescriptor) {
            return;
        }
        if (d[i + 2] == 0 && interfaceZero == 0) {
            interfaceZero = i;
        } else if (d[i + 2] != 0 && insertAt == 0) {
            insertAt = i;
        }
    });
    d[interfaceZero + 4] = kExtraEndpointCount;

    std::vector<std::uint8_t> endpoints;
    for (unsigned k = 0; k < kExtraEndpointCount; ++k) {
        const auto address = static_cast<std::uint8_t>(0x84 + k % 12);
        const std::uint8_t endpoint[7] = {0x07, kEndpointDescriptor, address, 0x03,
                                          kExtraEndpointMaxPacket, 0x00, 0x08};
        endpoints.insert(endpoints.end(), std::begin(endpoint), std::end(endpoint));
    }
    d.insert(d.begin() + static_cast<std::ptrdiff_t>(insertAt), endpoints.begin(), endpoints.end());
}

}  // namespace

InterfaceNumbers InterfaceLayout(const DescriptorFaults& faults)
{
    if (faults.gappedInterfaces) {
        return {0, 2, 3, 4, 5};
    }
    return {0, 1, 2, 3, 4};
}

std::array<std::uint8_t, 18> BuildDeviceDescriptor(std::uint16_t vendorId, std::uint16_t productId)
{
    std::array<std::uint8_t, 18> d{};
    std::copy(std::begin(kDevice), std::end(kDevice), d.begin());
    d[kVendorOffset] = static_cast<std::uint8_t>(vendorId);
    d[kVendorOffset + 1] = static_cast<std::uint8_t>(vendorId >> 8);
    d[kProductOffset] = static_cast<std::uint8_t>(productId);
    d[kProductOffset + 1] = static_cast<std::uint8_t>(productId >> 8);
    return d;
}

std::vector<std::uint8_t> BuildConfigurationDescriptor(const DescriptorFaults& faults)
{
    std::vector<std::uint8_t> d(std::begin(kConfiguration), std::end(kConfiguration));
    if (faults.gappedInterfaces) {
        OpenGapAfterInterfaceZero(d);
    }
    if (faults.tooManyEndpoints) {
        AddExtraEndpoints(d);
    }
    // The fault changes only the field: the device still sends its whole table.
    const std::size_t total = faults.totalLength8 ? 8 : d.size();
    d[2] = static_cast<std::uint8_t>(total);
    d[3] = static_cast<std::uint8_t>(total >> 8);
    return d;
}

std::array<std::uint8_t, 4> BuildLanguageTable()
{
    return {0x04, 0x03, 0x09, 0x04};
}

std::vector<std::uint8_t> BuildStringDescriptor(std::u16string_view text)
{
    if (text.size() > 126) {
        throw std::invalid_argument("string descriptor text longer than 126 code units");
    }
    std::vector<std::uint8_t> d;
    d.reserve(2 + 2 * text.size());
    d.push_back(static_cast<std::uint8_t>(2 + 2 * text.size()));
    d.push_back(0x03);
    for (char16_t c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return d;
}

}  // namespace sim
