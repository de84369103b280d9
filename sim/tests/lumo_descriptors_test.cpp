// The descriptors as a host reads them: exact bytes where the layout is fixed,
// internal consistency (lengths, counts, references) for the whole configuration,
// and the malformed variants a test can ask for.
#include "test_host.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace sim::test {
namespace {

struct Descriptor {
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
    std::uint8_t type() const { return bytes[1]; }
    std::uint8_t subtype() const { return bytes[2]; }
};

// Splits a configuration descriptor; fails the test on a length that runs off the end.
std::vector<Descriptor> Split(const std::vector<std::uint8_t>& configuration)
{
    std::vector<Descriptor> out;
    std::size_t offset = 0;
    while (offset < configuration.size()) {
        const std::uint8_t length = configuration[offset];
        EXPECT_GE(length, 2u) << "at " << offset;
        EXPECT_LE(offset + length, configuration.size()) << "at " << offset;
        if (length < 2 || offset + length > configuration.size()) {
            break;
        }
        out.push_back({offset, {configuration.begin() + offset, configuration.begin() + offset + length}});
        offset += length;
    }
    return out;
}

std::uint16_t Word(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::vector<std::uint8_t> ReadConfiguration(LumoDevice& device)
{
    TestHost host(device);
    const ControlAnswer header = host.Descriptor(2, 0, 9);
    EXPECT_EQ(header.handshake, Handshake::Ack);
    return host.Descriptor(2, 0, Word(header.data, 2)).data;
}

struct InterfaceRow {
    std::uint8_t number, alternate, endpoints, cls, subclass, protocol;
    bool operator==(const InterfaceRow&) const = default;
};
struct EndpointRow {
    std::uint8_t interfaceNumber, alternate, address, attributes;
    std::uint16_t maxPacket;
    std::uint8_t interval;
    bool operator==(const EndpointRow&) const = default;
};

std::vector<InterfaceRow> Interfaces(const std::vector<Descriptor>& descriptors)
{
    std::vector<InterfaceRow> rows;
    for (const Descriptor& d : descriptors) {
        if (d.type() == 0x04) {
            rows.push_back({d.bytes[2], d.bytes[3], d.bytes[4], d.bytes[5], d.bytes[6], d.bytes[7]});
        }
    }
    return rows;
}

std::vector<EndpointRow> Endpoints(const std::vector<Descriptor>& descriptors)
{
    std::vector<EndpointRow> rows;
    std::uint8_t number = 0xFF;
    std::uint8_t alternate = 0xFF;
    for (const Descriptor& d : descriptors) {
        if (d.type() == 0x04) {
            number = d.bytes[2];
            alternate = d.bytes[3];
        } else if (d.type() == 0x05) {
            rows.push_back({number, alternate, d.bytes[2], d.bytes[3], Word(d.bytes, 4), d.bytes[6]});
        }
    }
    return rows;
}

TEST(LumoDescriptors, DeviceDescriptorCarriesTheConfiguredIds)
{
    LumoDevice device({.vendorId = 0x1234, .productId = 0x5678});
    TestHost host(device);

    const ControlAnswer answer = host.Descriptor(1, 0, 18);

    ASSERT_EQ(answer.handshake, Handshake::Ack);
    const std::vector<std::uint8_t> expected = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x34,
                                                0x12, 0x78, 0x56, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
    EXPECT_EQ(answer.data, expected);
    EXPECT_EQ(device.GetSpeed(), platform::usb::Speed::High);
}

TEST(LumoDescriptors, ConfigurationReadsBackHeaderFirstThenWhole)
{
    LumoDevice device;
    TestHost host(device);

    const ControlAnswer header = host.Descriptor(2, 0, 9);
    ASSERT_EQ(header.data.size(), 9u);
    EXPECT_EQ(Word(header.data, 2), 450);
    EXPECT_EQ(header.data[4], 5);  // interfaces
    EXPECT_EQ(header.data[5], 1);  // configuration value

    EXPECT_EQ(host.Descriptor(2, 0, 450).data, BuildConfigurationDescriptor({}));
    EXPECT_EQ(host.Descriptor(2, 0, 0xFFFF).data.size(), 450u);  // never more than there is
}

TEST(LumoDescriptors, ConfigurationHasTheInterfacesAndEndpointsTheDriversLookFor)
{
    LumoDevice device;
    const std::vector<Descriptor> descriptors = Split(ReadConfiguration(device));

    const std::vector<InterfaceRow> interfaces = {
        {0, 0, 0, 0x01, 0x01, 0x20}, {1, 0, 0, 0x01, 0x02, 0x20}, {1, 1, 2, 0x01, 0x02, 0x20},
        {2, 0, 0, 0x01, 0x02, 0x20}, {2, 1, 1, 0x01, 0x02, 0x20}, {3, 0, 0, 0x01, 0x01, 0x00},
        {4, 0, 2, 0x01, 0x03, 0x00},
    };
    EXPECT_EQ(Interfaces(descriptors), interfaces);

    const std::vector<EndpointRow> endpoints = {
        {1, 1, 0x01, 0x05, 1024, 1},  // playback: isochronous, asynchronous
        {1, 1, 0x81, 0x11, 4, 4},     // feedback: isochronous, feedback usage, 1 ms
        {2, 1, 0x82, 0x05, 1024, 1},  // capture: isochronous, asynchronous
        {4, 0, 0x03, 0x02, 512, 0},   // MIDI OUT: bulk
        {4, 0, 0x83, 0x02, 512, 0},   // MIDI IN: bulk
    };
    EXPECT_EQ(Endpoints(descriptors), endpoints);

    std::vector<std::vector<std::uint8_t>> associations;
    for (const Descriptor& d : descriptors) {
        if (d.type() == 0x0B) {
            associations.push_back(d.bytes);
        }
    }
    const std::vector<std::vector<std::uint8_t>> expectedAssociations = {
        {0x08, 0x0B, 0x00, 0x03, 0x01, 0x00, 0x20, 0x00},
        {0x08, 0x0B, 0x03, 0x02, 0x01, 0x03, 0x00, 0x00},
    };
    EXPECT_EQ(associations, expectedAssociations);
}

TEST(LumoDescriptors, AudioControlEntitiesFormTheTwoSignalPaths)
{
    LumoDevice device;
    const std::vector<Descriptor> descriptors = Split(ReadConfiguration(device));

    // Class-specific descriptors of interface 0, keyed by entity id.
    std::map<std::uint8_t, Descriptor> entities;
    std::size_t classSpecificBytes = 0;
    std::uint16_t headerTotal = 0;
    int currentInterface = -1;
    for (const Descriptor& d : descriptors) {
        if (d.type() == 0x04) {
            currentInterface = d.bytes[2];
        } else if (d.type() == 0x24 && currentInterface == 0) {
            classSpecificBytes += d.bytes.size();
            if (d.subtype() == 0x01) {
                EXPECT_EQ(Word(d.bytes, 3), 0x0200);  // ADC 2.00
                headerTotal = Word(d.bytes, 6);
            } else {
                entities.emplace(d.bytes[3], d);
            }
        }
    }
    EXPECT_EQ(headerTotal, classSpecificBytes);

    ASSERT_EQ(entities.size(), 7u);
    EXPECT_EQ(entities.at(1).subtype(), 0x0A);  // clock source, host-programmable frequency
    EXPECT_EQ(entities.at(1).bytes[5] & 0x03, 0x03);

    struct Link {
        std::uint8_t id, subtype, source;
    };
    // Input terminals: clock at byte 7, channels at 8. Feature units: source at 4.
    // Output terminals: source at 7, clock at 8.
    for (const Link& link : {Link{2, 0x02, 0}, Link{10, 0x06, 2}, Link{3, 0x03, 10}, Link{4, 0x02, 0},
                             Link{14, 0x06, 4}, Link{5, 0x03, 14}}) {
        const Descriptor& d = entities.at(link.id);
        ASSERT_EQ(d.subtype(), link.subtype) << int(link.id);
        switch (link.subtype) {
        case 0x02:
            EXPECT_EQ(d.bytes[7], 1) << int(link.id);
            EXPECT_EQ(d.bytes[8], 6) << int(link.id);
            break;
        case 0x06:
            EXPECT_EQ(d.bytes[4], link.source) << int(link.id);
            break;
        default:
            EXPECT_EQ(d.bytes[7], link.source) << int(link.id);
            EXPECT_EQ(d.bytes[8], 1) << int(link.id);
            break;
        }
    }
    EXPECT_EQ(Word(entities.at(2).bytes, 4), 0x0101);  // playback enters from USB
    EXPECT_EQ(Word(entities.at(5).bytes, 4), 0x0101);  // capture leaves to USB

    for (std::uint8_t unit : {10, 14}) {
        const std::vector<std::uint8_t>& fu = entities.at(unit).bytes;
        ASSERT_EQ(fu.size(), 6u + 7u * 4u);
        EXPECT_EQ(fu[5], 0x03) << "master: mute host-programmable";
        for (unsigned ch = 1; ch <= 6; ++ch) {
            EXPECT_EQ(fu[5 + 4 * ch], 0x0C) << "channel " << ch << ": volume host-programmable";
        }
    }

    // The streaming interfaces link to the USB terminals and carry 3-byte, 24-bit PCM.
    std::vector<std::uint8_t> links;
    currentInterface = -1;
    for (const Descriptor& d : descriptors) {
        if (d.type() == 0x04) {
            currentInterface = d.bytes[2];
        }
        if (currentInterface != 1 && currentInterface != 2) {
            continue;
        }
        if (d.type() == 0x24 && d.subtype() == 0x01 && d.bytes.size() == 16) {
            links.push_back(d.bytes[3]);
            EXPECT_EQ(d.bytes[10], 6);
        } else if (d.type() == 0x24 && d.subtype() == 0x02 && d.bytes.size() == 6) {
            EXPECT_EQ(d.bytes[4], 3);
            EXPECT_EQ(d.bytes[5], 24);
        }
    }
    EXPECT_EQ(links, (std::vector<std::uint8_t>{2, 5}));
}

TEST(LumoDescriptors, MidiStreamingJacksMapThreeCablesEachWay)
{
    LumoDevice device;
    const std::vector<Descriptor> descriptors = Split(ReadConfiguration(device));

    std::map<std::uint8_t, std::pair<std::uint8_t, std::uint8_t>> jacks;  // id -> (subtype, jack type)
    std::vector<std::vector<std::uint8_t>> endpointJacks;
    std::size_t headerOffset = 0;
    std::uint16_t headerTotal = 0;
    for (const Descriptor& d : descriptors) {
        if (d.type() == 0x24 && d.subtype() == 0x01 && d.bytes.size() == 7) {
            headerOffset = d.offset;
            headerTotal = Word(d.bytes, 5);
        } else if (d.type() == 0x24 && (d.subtype() == 0x02 || d.subtype() == 0x03) && d.bytes.size() >= 6 &&
                   headerOffset != 0) {
            jacks[d.bytes[4]] = {d.subtype(), d.bytes[3]};
            if (d.subtype() == 0x03) {
                ASSERT_EQ(d.bytes[5], 1);
                EXPECT_TRUE(jacks.count(d.bytes[6])) << "OUT jack " << int(d.bytes[4]) << " fed by a known jack";
            }
        } else if (d.type() == 0x25 && headerOffset != 0) {
            endpointJacks.emplace_back(d.bytes.begin() + 4, d.bytes.end());
            EXPECT_EQ(d.bytes[3], d.bytes.size() - 4);
        }
    }
    // The header's total runs from the header to the end of the configuration.
    EXPECT_EQ(headerTotal, 450 - headerOffset);
    EXPECT_EQ(jacks.size(), 12u);

    ASSERT_EQ(endpointJacks.size(), 2u);
    for (std::uint8_t id : endpointJacks[0]) {
        EXPECT_EQ(jacks.at(id), (std::pair<std::uint8_t, std::uint8_t>{0x02, 0x01})) << "OUT cable: embedded IN jack";
    }
    for (std::uint8_t id : endpointJacks[1]) {
        EXPECT_EQ(jacks.at(id), (std::pair<std::uint8_t, std::uint8_t>{0x03, 0x01})) << "IN cable: embedded OUT jack";
    }
}

TEST(LumoDescriptors, StringsAreUtf16InAnyLanguage)
{
    LumoDevice device({.manufacturer = u"ZOV", .product = u"Lumo i2", .serialNumber = u"SN\u00E9"});
    TestHost host(device);

    EXPECT_EQ(host.Descriptor(3, 0, 255).data, (std::vector<std::uint8_t>{4, 3, 0x09, 0x04}));
    EXPECT_EQ(host.Descriptor(3, 1, 255).data, (std::vector<std::uint8_t>{8, 3, 'Z', 0, 'O', 0, 'V', 0}));
    EXPECT_EQ(host.Descriptor(3, 3, 255).data, (std::vector<std::uint8_t>{8, 3, 'S', 0, 'N', 0, 0xE9, 0}));

    // The driver reads 4 bytes with language id 0, then bLength bytes.
    const ControlAnswer head = host.In(0x80, 0x06, 0x0302, 0x0000, 4);
    ASSERT_EQ(head.data.size(), 4u);
    EXPECT_EQ(head.data[0], 2 + 2 * 7);
    EXPECT_EQ(host.In(0x80, 0x06, 0x0302, 0x0000, head.data[0]).data.size(), 16u);

    EXPECT_EQ(host.Descriptor(3, 4, 255).handshake, Handshake::Stall);
    EXPECT_EQ(host.Descriptor(6, 0, 10).handshake, Handshake::Stall) << "no device qualifier: high speed only";
    EXPECT_EQ(host.Descriptor(2, 1, 9).handshake, Handshake::Stall);
}

TEST(LumoDescriptorFaults, TotalLengthEightChangesOnlyTheField)
{
    LumoDevice device({.descriptorFaults = {.totalLength8 = true}});
    TestHost host(device);

    const ControlAnswer header = host.Descriptor(2, 0, 9);
    ASSERT_EQ(header.data.size(), 9u);
    EXPECT_EQ(Word(header.data, 2), 8);
}

TEST(LumoDescriptorFaults, StringLengthThree)
{
    LumoDevice device({.descriptorFaults = {.stringLength3 = kProductString}});
    TestHost host(device);

    EXPECT_EQ(host.Descriptor(3, kProductString, 4).data, (std::vector<std::uint8_t>{3, 3, 'L', 0}));
    EXPECT_EQ(host.Descriptor(3, kManufacturerString, 4).data[0], 8);
}

TEST(LumoDescriptorFaults, TooManyEndpointsOnInterfaceZero)
{
    LumoDevice device({.descriptorFaults = {.tooManyEndpoints = true}});
    const std::vector<std::uint8_t> configuration = ReadConfiguration(device);
    const std::vector<Descriptor> descriptors = Split(configuration);

    EXPECT_EQ(Word(configuration, 2), configuration.size());
    EXPECT_EQ(Interfaces(descriptors)[0].endpoints, 31);
    std::size_t onInterfaceZero = 0;
    for (const EndpointRow& endpoint : Endpoints(descriptors)) {
        if (endpoint.interfaceNumber == 0) {
            ++onInterfaceZero;
            EXPECT_EQ(endpoint.attributes, 0x03);
        }
    }
    EXPECT_EQ(onInterfaceZero, 31u);
    EXPECT_EQ(Endpoints(descriptors).size(), 36u);

    TestHost host(device);
    host.Configure();
    std::uint8_t buffer[8];
    EXPECT_EQ(device.BulkIn(0x84, buffer).handshake, Handshake::Nak) << "the extra endpoints never have data";
}

TEST(LumoDescriptorFaults, GappedInterfaceNumbers)
{
    LumoDevice device({.descriptorFaults = {.gappedInterfaces = true}});
    const std::vector<Descriptor> descriptors = Split(ReadConfiguration(device));

    std::set<std::uint8_t> numbers;
    for (const InterfaceRow& row : Interfaces(descriptors)) {
        numbers.insert(row.number);
    }
    EXPECT_EQ(numbers, (std::set<std::uint8_t>{0, 2, 3, 4, 5}));
    for (const Descriptor& d : descriptors) {
        if (d.type() == 0x0B) {
            EXPECT_TRUE((d.bytes[2] == 0 && d.bytes[3] == 4) || (d.bytes[2] == 4 && d.bytes[3] == 2));
        }
        if (d.type() == 0x24 && d.subtype() == 0x01 && d.bytes.size() == 9 && Word(d.bytes, 3) == 0x0100) {
            EXPECT_EQ(d.bytes[8], 5) << "MIDI control header names the streaming interface";
        }
    }

    // The device follows its own numbering: capture streams on interface 3.
    TestHost host(device);
    host.Configure();
    EXPECT_EQ(host.SelectAlternate(1, 1), Handshake::Stall);
    EXPECT_EQ(host.SelectAlternate(3, 1), Handshake::Ack);
    host.NextMicroframe();
    EXPECT_EQ(host.ReadCapture().size(), 6u * kBytesPerFrame);
}

}  // namespace
}  // namespace sim::test
