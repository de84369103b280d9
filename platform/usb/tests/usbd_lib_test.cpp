/*
 * Exercises the descriptor walk and the SELECT_CONFIGURATION URB builder of usbdlib against one
 * small hand-made configuration. Each test takes a fresh copy of those bytes, searches or damages
 * it, and compares the pointers it gets back as offsets into the buffer. The builder tests feed
 * the interfaces found by the parser into an interface list and check how the URB is laid out.
 * They also use the fixture's kernel, whose pool counts the allocations and can be told to fail
 * one.
 */
#include <usbdlib.h>

#include "kernel.h"
#include "pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A configuration with an interface association, two interfaces (the second
// with two alternate settings, alt 1 carrying two endpoints) and a
// class-specific descriptor in between.
std::vector<UCHAR> SampleConfiguration()
{
    // The descriptors start at offsets 0 (configuration), 9 (association), 17 (interface 0), 26
    // (class-specific), 31 (interface 1 alt 0), 40 (interface 1 alt 1), 49 and 56 (endpoints), and
    // the whole is 63 bytes long. The tests use these offsets as literals, so a descriptor added
    // or resized here shifts them.
    std::vector<UCHAR> bytes = {
        9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 2, 1, 0, 0x80, 50,  // wTotalLength patched below
        8, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, 0, 2, 1, 0, 0x20, 0,
        9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0, 1, 1, 0x20, 0,
        5, 0x24, 1, 0, 0,  // class-specific
        9, USB_INTERFACE_DESCRIPTOR_TYPE, 1, 0, 0, 1, 2, 0x20, 0,
        9, USB_INTERFACE_DESCRIPTOR_TYPE, 1, 1, 2, 1, 2, 0x20, 0,
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x01, 0x05, 0x00, 0x04, 1,
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, 0x11, 0x04, 0x00, 4,
    };
    // wTotalLength is little-endian: 63 bytes are stored as 0x3F, 0x00.
    bytes[2] = static_cast<UCHAR>(bytes.size());
    bytes[3] = static_cast<UCHAR>(bytes.size() >> 8);
    return bytes;
}

// A view into the vector's storage, not a copy. It goes stale when the vector is resized.
auto* Config(std::vector<UCHAR>& bytes)
{
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

size_t OffsetOf(const std::vector<UCHAR>& bytes, const void* p)
{
    return static_cast<size_t>(static_cast<const UCHAR*>(p) - bytes.data());
}

class UsbdLibTest : public ::testing::Test {
protected:
    // Built anew for each test, so the pool's outstanding counts and an armed allocation failure
    // do not leak into the next test.
    platform::Kernel kernel;
};

TEST_F(UsbdLibTest, ParseFindsInterfacesByEachCriterion)
{
    auto bytes = SampleConfiguration();
    struct Case {
        LONG number, alternate, cls, subclass, protocol;
        ptrdiff_t expectedOffset;  // -1: not found
    };
    // A criterion of -1 matches anything, and the first match in byte order wins. Interface 1 with
    // no setting given is thus found at 31, not 40. Class 1 with subclass 2 passes over interface
    // 0, whose subclass is 1, and also ends at 31.
    const Case cases[] = {
        {0, 0, -1, -1, -1, 17},
        {1, -1, -1, -1, -1, 31},
        {1, 1, -1, -1, -1, 40},
        {-1, -1, 1, 2, 0x20, 31},
        {-1, 1, -1, -1, -1, 40},
        {2, -1, -1, -1, -1, -1},
        {-1, -1, 3, -1, -1, -1},
    };
    for (const auto& c : cases) {
        auto* found = USBD_ParseConfigurationDescriptorEx(Config(bytes), Config(bytes), c.number, c.alternate, c.cls,
                                                          c.subclass, c.protocol);
        if (c.expectedOffset < 0) {
            EXPECT_EQ(found, nullptr) << "interface " << c.number << " alt " << c.alternate;
        } else {
            ASSERT_NE(found, nullptr) << "interface " << c.number << " alt " << c.alternate;
            EXPECT_EQ(OffsetOf(bytes, found), static_cast<size_t>(c.expectedOffset));
        }
    }
}

TEST_F(UsbdLibTest, ParseStartsAtTheGivenPosition)
{
    auto bytes = SampleConfiguration();
    auto* first = USBD_ParseConfigurationDescriptorEx(Config(bytes), Config(bytes), 1, -1, -1, -1, -1);
    ASSERT_NE(first, nullptr);
    // The first match is at 31 and 9 bytes long, so the second search starts at 40, exactly on
    // alternate setting 1.
    auto* next = USBD_ParseConfigurationDescriptorEx(Config(bytes), reinterpret_cast<PUCHAR>(first) + first->bLength,
                                                     1, -1, -1, -1, -1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->bAlternateSetting, 1);
    // Searching from the interface at 40 gives the first endpoint after it, at 49, which has
    // address 0x01.
    auto* endpoint = USBD_ParseDescriptors(bytes.data(), static_cast<ULONG>(bytes.size()), next,
                                           USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(endpoint)->bEndpointAddress, 0x01);
}

// Malformed descriptors from a device must never send the walk outside the
// configuration's bytes (AddressSanitizer watches the buffer's end).
TEST_F(UsbdLibTest, ParseStaysInsideMalformedConfigurations)
{
    struct Case {
        const char* name;
        void (*corrupt)(std::vector<UCHAR>&);
    };
    // Index 9 is the association's bLength, 17 that of interface 0 and 31 that of interface 1 alt
    // 0. A length of 200 at 31 would lead to 231, far beyond the 63 bytes, and a total of 12 ends
    // 3 bytes into the association. The case with a total of 0xFF also grows the buffer, so the
    // extra bytes exist and read as descriptors of length zero.
    const Case cases[] = {
        {"zero bLength before the interfaces", [](std::vector<UCHAR>& b) { b[9] = 0; }},
        {"bLength running past the end", [](std::vector<UCHAR>& b) { b[31] = 200; }},
        {"wTotalLength shorter than the interfaces", [](std::vector<UCHAR>& b) { b[2] = 12; b[3] = 0; }},
        {"wTotalLength longer than the bytes", [](std::vector<UCHAR>& b) { b[2] = 0xFF; b[3] = 0x00; b.resize(0xFF); }},
        {"bLength of one", [](std::vector<UCHAR>& b) { b[17] = 1; }},
        {"interface descriptor too short", [](std::vector<UCHAR>& b) { b[31] = 4; }},
    };
    for (const auto& c : cases) {
        auto bytes = SampleConfiguration();
        c.corrupt(bytes);
        // The copy holds wTotalLength bytes and no more, so a read past the declared end also
        // leaves the heap block, where AddressSanitizer can see it. Each corruption must keep
        // wTotalLength within the vector's size for this copy to be valid.
        std::vector<UCHAR> exact(bytes.begin(), bytes.begin() + Config(bytes)->wTotalLength);
        auto* found = USBD_ParseConfigurationDescriptorEx(Config(exact), Config(exact), 1, 1, -1, -1, -1);
        // Finding nothing is as acceptable as finding the interface. What matters is that a result
        // lies wholly inside the bytes, with room for a full interface descriptor.
        if (found != nullptr) {
            EXPECT_LE(OffsetOf(exact, found) + sizeof(USB_INTERFACE_DESCRIPTOR), exact.size()) << c.name;
        }
        // A start at the very end leaves nothing to read, not even a bLength.
        EXPECT_EQ(USBD_ParseDescriptors(exact.data(), static_cast<ULONG>(exact.size()), exact.data() + exact.size(),
                                        USB_ENDPOINT_DESCRIPTOR_TYPE),
                  nullptr)
            << c.name;
    }
}

TEST_F(UsbdLibTest, ParseRejectsAStartOutsideTheConfiguration)
{
    auto bytes = SampleConfiguration();
    // One past the last byte, one before the first, and no configuration at all.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(Config(bytes), bytes.data() + bytes.size(), -1, -1, -1, -1, -1),
              nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(Config(bytes), bytes.data() - 1, -1, -1, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(nullptr, nullptr, -1, -1, -1, -1, -1), nullptr);
}

TEST_F(UsbdLibTest, CreateConfigurationRequestLaysOutEveryInterfaceAndPipe)
{
    auto bytes = SampleConfiguration();
    // The third entry stays zero, and its null InterfaceDescriptor ends the list.
    USBD_INTERFACE_LIST_ENTRY list[3] = {};
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(Config(bytes), Config(bytes), 0, 0, -1, -1, -1);
    list[1].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(Config(bytes), Config(bytes), 1, 1, -1, -1, -1);
    ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
    ASSERT_NE(list[1].InterfaceDescriptor, nullptr);

    PURB urb = USBD_CreateConfigurationRequestEx(Config(bytes), list);
    ASSERT_NE(urb, nullptr);

    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // Two interfaces with two pipes in all: interface 0 has no endpoints and interface 1 alt 1 has
    // both.
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 2));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, Config(bytes));
    ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(list[0].Interface->Length, GET_USBD_INTERFACE_SIZE(0));
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 0u);
    // The entries have variable length and are packed, so the next one is reached by adding the
    // Length of the one before.
    EXPECT_EQ(reinterpret_cast<PUCHAR>(list[1].Interface), reinterpret_cast<PUCHAR>(list[0].Interface) + list[0].Interface->Length);
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    EXPECT_EQ(list[1].Interface->AlternateSetting, 1);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 2u);
    // Pipes[2] is one past the last pipe, so its address is where the final entry ends.
    EXPECT_LE(reinterpret_cast<PUCHAR>(&list[1].Interface->Pipes[2]), reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length);

    // The URB is pool memory the caller owns.
    EXPECT_EQ(kernel.GetPool().OutstandingCount(platform::MakeTag("USBD")), 1u);
    ExFreePool(urb);
    EXPECT_EQ(kernel.GetPool().OutstandingCount(platform::MakeTag("USBD")), 0u);
}

TEST_F(UsbdLibTest, CreateConfigurationRequestFailsCleanlyWithoutMemory)
{
    auto bytes = SampleConfiguration();
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(Config(bytes), Config(bytes), 0, 0, -1, -1, -1);
    // Armed after the parsing and right before the call, so that the failure falls on the URB's
    // allocation.
    kernel.GetPool().FailNthAllocation(1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(Config(bytes), list), nullptr);
    // With no URB to point into, the list entry must not be given an address.
    EXPECT_EQ(list[0].Interface, nullptr);
}

}  // namespace
