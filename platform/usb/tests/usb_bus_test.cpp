// The bus driver: enumeration of the composite device, its function PDOs and
// their PnP answers, each function's view of the configuration, the
// device's configuration shared by the functions, handles, power and unplug.
#include "usb_test_support.h"

#include "lumo_descriptors.h"
#include "pnp.h"

#include <algorithm>

namespace usbtest {
namespace {

using platform::DeviceNode;
using platform::DeviceNodeState;

// Checks what the PnP manager and two function drivers see of a composite device. The tests start
// with the device plugged in at `port` and look at it from three sides: its nodes through
// machine.Pnp(), the drivers' extensions through Audio() and Midi(), and the device's own state
// and setup log. ExpectedView cuts from the full descriptor what ReadConfigurationView should
// fetch through a function's lower device. A second fixture plugs in a device with a faulty
// descriptor, whose audio function fails to start.
class UsbBusEnumerationTest : public UsbBusTest {};

// The configuration as each function should see it, cut from the device's
// own descriptor: the header with its counts adjusted, then that function's
// association descriptor and everything up to the next one.
std::vector<UCHAR> ExpectedView(const std::vector<UCHAR>& full, UCHAR firstInterface, UCHAR interfaces)
{
    size_t midi = 0;
    // Steps from descriptor to descriptor by the length in byte 0, starting after the 9-byte
    // header. Byte 2 of an association descriptor is its first interface, so 3 finds the MIDI
    // function. A zero length would never advance, so the input has to be well formed.
    for (size_t i = 9; i + 2 < full.size(); i += full[i]) {
        if (full[i + 1] == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE && full[i + 2] == 3) {
            midi = i;
        }
    }
    std::vector<UCHAR> view(full.begin(), full.begin() + 9);
    // firstInterface only picks a half: 0 takes everything before the MIDI association, any other
    // value takes everything from there on.
    if (firstInterface == 0) {
        view.insert(view.end(), full.begin() + 9, full.begin() + static_cast<std::ptrdiff_t>(midi));
    } else {
        view.insert(view.end(), full.begin() + static_cast<std::ptrdiff_t>(midi), full.end());
    }
    // The total length is little-endian in bytes 2 and 3, and byte 4 is the interface count; a
    // view of 300 bytes would store 0x2C, 0x01. The other header bytes stay as the device has
    // them.
    view[2] = static_cast<UCHAR>(view.size());
    view[3] = static_cast<UCHAR>(view.size() >> 8);
    view[4] = interfaces;
    return view;
}

std::vector<UCHAR> ReadConfigurationView(PFUNCTION_EXTENSION function, ULONG length, NTSTATUS* status = nullptr)
{
    std::vector<UCHAR> buffer(length);
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, static_cast<USHORT>(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer.data(), nullptr, length, nullptr);
    // Sent to the function's lower device, as its driver's own requests are, so the answer is that
    // function's view and not the whole descriptor.
    NTSTATUS result = UsbTestSubmitUrbSync(function->LowerDevice, &urb);
    if (status != nullptr) {
        *status = result;
    }
    // A failed read gives an empty vector. A successful one is cut to the length reported in the
    // URB, so callers can ask for more than there is and compare the result directly.
    buffer.resize(NT_SUCCESS(result) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0);
    return buffer;
}

TEST_F(UsbBusEnumerationTest, CompositeDeviceShowsOneStartedNodePerFunction)
{
    ASSERT_NE(port, 0u);
    ASSERT_TRUE(hc->IsEnumerated(port));
    ASSERT_EQ(hc->FunctionPdos(port).size(), 2u);

    struct Expected {
        PDEVICE_OBJECT pdo;
        const char16_t* deviceId;
        std::vector<std::u16string> hardwareIds;
        std::vector<std::u16string> compatibleIds;
        const char16_t* service;
    };
    // The MI_ number is the function's first interface: audio has 0 to 2, MIDI 3 and 4. The id
    // lists are compared in order, from the most specific id to the most general.
    const Expected functions[] = {
        {AudioPdo(), u"USB\\VID_2F3A&PID_0102&MI_00",
         {u"USB\\VID_2F3A&PID_0102&REV_0100&MI_00", u"USB\\VID_2F3A&PID_0102&MI_00"},
         {u"USB\\Class_01&SubClass_00&Prot_20", u"USB\\Class_01&SubClass_00", u"USB\\Class_01"},
         u"UsbTestAudio"},
        {MidiPdo(), u"USB\\VID_2F3A&PID_0102&MI_03",
         {u"USB\\VID_2F3A&PID_0102&REV_0100&MI_03", u"USB\\VID_2F3A&PID_0102&MI_03"},
         {u"USB\\Class_01&SubClass_03&Prot_00", u"USB\\Class_01&SubClass_03", u"USB\\Class_01"},
         u"UsbTestMidi"},
    };
    for (const Expected& expected : functions) {
        DeviceNode* node = machine.Pnp().NodeOf(expected.pdo);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->Parent(), hc->Node());
        EXPECT_EQ(node->DeviceId(), expected.deviceId);
        EXPECT_EQ(node->HardwareIds(), expected.hardwareIds);
        EXPECT_EQ(node->CompatibleIds(), expected.compatibleIds);
        EXPECT_EQ(node->Service(), expected.service);
        EXPECT_EQ(node->State(), DeviceNodeState::Started);
        EXPECT_EQ(node->Description(), u"Lumo i2");
        // A device with a serial number: instance ids of its own, unique on any port.
        EXPECT_TRUE(node->Capabilities().UniqueID);
        EXPECT_TRUE(node->Capabilities().Removable);
        EXPECT_TRUE(node->Capabilities().SurpriseRemovalOK);
        // Named like the children of a composite parent: a hash of the device, then the interface.
        const std::u16string instance = node->InstanceId();
        // Two characters for the prefix, eight for the hash, five for "&0&00" and two for the
        // interface make 17.
        EXPECT_EQ(instance.size(), 17u);
        EXPECT_EQ(instance.substr(0, 2), u"6&");
        // Characters 25 and 26 of the device id are the digits after MI_, so the audio instance
        // ends in "&0&0000" and the MIDI one in "&0&0003".
        EXPECT_EQ(instance.substr(10), std::u16string(u"&0&00") + expected.deviceId[25] + expected.deviceId[26]);

        PFUNCTION_EXTENSION function = FunctionExtensionOf(expected.pdo);
        ASSERT_NE(function, nullptr);
        EXPECT_EQ(function->StartStatus, STATUS_SUCCESS);
    }
    EXPECT_EQ(Audio()->InterfaceCount, 3u);
    EXPECT_EQ(Midi()->InterfaceCount, 2u);
    // The array counts from 0 within the function while the numbers are the device's own, so an
    // index must not be used as an interface number.
    EXPECT_EQ(Midi()->Interfaces[0]->InterfaceNumber, 3);
    EXPECT_EQ(Midi()->Interfaces[1]->InterfaceNumber, 4);
    EXPECT_NE(FindPipe(Midi(), sim::kMidiInEndpoint), nullptr);
    EXPECT_NE(FindPipe(Midi(), sim::kMidiOutEndpoint), nullptr);
}

TEST_F(UsbBusEnumerationTest, EachFunctionReadsItsOwnViewOfTheConfiguration)
{
    // Built with default options, as the fixture's device is, so the two describe the same
    // configuration.
    const std::vector<UCHAR> full = sim::BuildConfigurationDescriptor({});
    const auto device18 = sim::BuildDeviceDescriptor(0x2F3A, 0x0102);

    // The structure is compared as raw bytes. Both functions hold the same device descriptor,
    // since only the configuration is split between them.
    EXPECT_TRUE(std::equal(device18.begin(), device18.end(), reinterpret_cast<const UCHAR*>(&Audio()->DeviceDescriptor)));
    EXPECT_TRUE(std::equal(device18.begin(), device18.end(), reinterpret_cast<const UCHAR*>(&Midi()->DeviceDescriptor)));

    const std::vector<UCHAR> audioView = ExpectedView(full, 0, 3);
    const std::vector<UCHAR> midiView = ExpectedView(full, 3, 2);
    // 1024 is more than either view needs, so the length that comes back is the view's own.
    EXPECT_EQ(ReadConfigurationView(Audio(), 1024), audioView);
    EXPECT_EQ(ReadConfigurationView(Midi(), 1024), midiView);
    // The header alone, as drivers read it first.
    EXPECT_EQ(ReadConfigurationView(Audio(), 9), std::vector<UCHAR>(audioView.begin(), audioView.begin() + 9));

    // What the drivers kept at start is the same.
    const auto* audioKept = reinterpret_cast<const UCHAR*>(Audio()->ConfigurationDescriptor);
    EXPECT_EQ(std::vector<UCHAR>(audioKept, audioKept + audioView.size()), audioView);

    // Strings pass through untouched.
    std::vector<UCHAR> product(64);
    URB urb{};
    // 0x0409 is the language id of US English.
    UsbBuildGetDescriptorRequest(&urb, static_cast<USHORT>(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)),
                                 USB_STRING_DESCRIPTOR_TYPE, sim::kProductString, 0x0409, product.data(), nullptr,
                                 static_cast<ULONG>(product.size()), nullptr);
    ASSERT_EQ(Sync(Audio(), &urb), STATUS_SUCCESS);
    product.resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
    EXPECT_EQ(product, sim::BuildStringDescriptor(u"Lumo i2"));
}

TEST_F(UsbBusEnumerationTest, DeviceFaultsReachTheFunctionsView)
{
    struct Case {
        const char* name;
        sim::ControlFaultAction action;
        size_t expectedLength;  // of a 9-byte read
        UCHAR expectedType;
    };
    // A short answer still succeeds and returns its 8 bytes; only the stall fails, which
    // ReadConfigurationView turns into an empty vector.
    const Case cases[] = {
        {"short answer", sim::ControlFaultAction::ShortAnswer, 8, USB_CONFIGURATION_DESCRIPTOR_TYPE},
        {"wrong type", sim::ControlFaultAction::WrongDescriptorType, 9, USB_CONFIGURATION_DESCRIPTOR_TYPE + 1},
        {"stall", sim::ControlFaultAction::Stall, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault is used up by one matching request. The clean read at the end of the loop, and
        // the next case, depend on that.
        device.AddControlFault({sim::SetupPattern::GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0), 1, c.action});
        NTSTATUS status;
        std::vector<UCHAR> header = ReadConfigurationView(Audio(), 9, &status);
        ASSERT_EQ(header.size(), c.expectedLength);
        if (!header.empty()) {
            EXPECT_EQ(header[1], c.expectedType);
        } else {
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
        }
        // The next read is clean again.
        EXPECT_EQ(ReadConfigurationView(Audio(), 9).size(), 9u);
    }
}

// The fault is part of the configuration handed to the base class, so it is in place before the
// device is enumerated.
class UsbBusShortTotalLengthTest : public UsbBusTest {
protected:
    static sim::LumoDeviceConfig Config()
    {
        sim::LumoDeviceConfig config;
        config.descriptorFaults.totalLength8 = true;
        return config;
    }
    UsbBusShortTotalLengthTest() : UsbBusTest(Config()) {}
};

// A device whose wTotalLength is wrong still enumerates; its functions'
// drivers see the wrong value and fail their start as they should.
TEST_F(UsbBusShortTotalLengthTest, FunctionDriversSeeTheDevicesTotalLength)
{
    ASSERT_TRUE(hc->IsEnumerated(port));
    ASSERT_EQ(hc->FunctionPdos(port).size(), 2u);
    EXPECT_EQ(machine.Pnp().NodeOf(AudioPdo())->State(), DeviceNodeState::Failed);
    EXPECT_EQ(machine.Pnp().NodeOf(AudioPdo())->ProblemStatus(), STATUS_DEVICE_DATA_ERROR);
}

TEST_F(UsbBusEnumerationTest, EachDeviceGetsNodesOfItsOwnAndASerialNumberKeepsThemAcrossPorts)
{
    const std::u16string firstPath = machine.Pnp().NodeOf(AudioPdo())->InstancePath();
    // The rounds differ in whether serial[0] is nonzero, and that same test selects the expected
    // result in the checks below.
    for (const char16_t* serial : {u"LI2-000002", u""}) {
        SCOPED_TRACE(serial[0] != 0 ? "with a serial number" : "without one");
        sim::LumoDeviceConfig config;
        config.serialNumber = serial;
        sim::LumoDevice other(config);
        // Out before `other` goes, whatever happens below.
        struct Unplugged {
            platform::usb::HostController& hc;
            // Declared after `other`, so it is destroyed first, also when an ASSERT returns early.
            // In a full run port 2 is already empty by then, so Unplug is also called for a port
            // with nothing in it.
            ~Unplugged()
            {
                hc.Unplug(2);
                hc.Unplug(4);
            }
        } unplugged{*hc};
        const unsigned otherPort = hc->Plug(other);
        // The guard above and the comparison with port 4 below count on this port number.
        ASSERT_EQ(otherPort, 2u);
        std::vector<PDEVICE_OBJECT> pdos = hc->FunctionPdos(otherPort);
        ASSERT_EQ(pdos.size(), 2u);
        DeviceNode* node = machine.Pnp().NodeOf(pdos[0]);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->State(), DeviceNodeState::Started);
        EXPECT_NE(node->InstancePath(), firstPath);
        EXPECT_EQ(node->Capabilities().UniqueID != 0, serial[0] != 0);
        const std::u16string path = node->InstancePath();
        hc->Unplug(otherPort);
        // Only the two functions of the fixture's own device remain under the controller.
        EXPECT_EQ(hc->Node()->Children().size(), 2u);

        // The same device on another port: its serial number names it, else the port does.
        ASSERT_TRUE(hc->PlugInto(4, other));
        pdos = hc->FunctionPdos(4);
        ASSERT_EQ(pdos.size(), 2u);
        // One comparison covers both rounds: with a serial number the path on port 4 must equal
        // the one from port 2, without one it must differ.
        EXPECT_EQ(machine.Pnp().NodeOf(pdos[0])->InstancePath() == path, serial[0] != 0);
    }
}

TEST_F(UsbBusEnumerationTest, DeviceIsConfiguredOnceAndLeftByTheLastFunction)
{
    // Counts matching requests in the whole setup log. The log is not cleared in this test, so the
    // counts add up from enumeration on: the final 2 is the first configuration plus the one after
    // the enable.
    auto setConfiguration = [this](UCHAR value) {
        const auto log = device.SetupLog();
        return std::count_if(log.begin(), log.end(), [value](const sim::SetupRecord& record) {
            return record.setup.bmRequestType == 0x00 && record.setup.bRequest == USB_REQUEST_SET_CONFIGURATION &&
                   record.setup.wValue == value;
        });
    };
    EXPECT_EQ(device.Configuration(), sim::kConfigurationValue);
    EXPECT_EQ(setConfiguration(sim::kConfigurationValue), 1);

    // The MIDI function's unconfigure leaves the device configured for audio...
    ASSERT_EQ(machine.Pnp().DisableDevice(*machine.Pnp().NodeOf(MidiPdo())), STATUS_SUCCESS);
    EXPECT_EQ(device.Configuration(), sim::kConfigurationValue);
    EXPECT_EQ(setConfiguration(0), 0);
    // ...and the audio function's, the last, unconfigures it.
    ASSERT_EQ(machine.Pnp().DisableDevice(*machine.Pnp().NodeOf(AudioPdo())), STATUS_SUCCESS);
    EXPECT_EQ(device.Configuration(), 0);
    EXPECT_EQ(setConfiguration(0), 1);

    // A function that comes back configures the device again.
    ASSERT_EQ(machine.Pnp().EnableDevice(*machine.Pnp().NodeOf(MidiPdo())), STATUS_SUCCESS);
    EXPECT_EQ(device.Configuration(), sim::kConfigurationValue);
    EXPECT_EQ(setConfiguration(sim::kConfigurationValue), 2);
}

}  // namespace
}  // namespace usbtest
