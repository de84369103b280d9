// Device interfaces and device properties.
#include "pnp_test_drivers.h"

#include "pnp.h"
#include "verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using platform::DeviceNode;
using platform::InterfaceChange;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// {4d36e96c-e325-11ce-bfc1-08002be10318}, the media setup class.
DEFINE_GUID(kMediaClass, 0x4d36e96c, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18);

constexpr char16_t kFunctionLink[] = u"\\??\\ROOT#LUMOFUNC#0000#{6b1a4b0e-6c56-4e1f-9a43-0d1f5c2a7b11}";

std::u16string Text(const UNICODE_STRING& string)
{
    return std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

std::vector<std::u16string> MultiString(const WCHAR* list)
{
    std::vector<std::u16string> strings;
    for (const WCHAR* p = list; *p != 0; p += strings.back().size() + 1) {
        strings.emplace_back(p);
    }
    return strings;
}

// The function driver on a root device, with interface changes recorded.
class DeviceInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pnptest::ResetTestDrivers();
        kernel.Pnp().AddDriverBinding(
            {u"LUMOTEST\\FUNC", u"lumofunc", pnptest::FunctionDriverEntry, kMediaClass, u"Lumo test function"});
        subscription = kernel.Pnp().SubscribeInterfaces(pnptest::GUID_DEVINTERFACE_LUMOTEST,
                                                        [this](const InterfaceChange& change) {
                                                            changes.push_back(change);
                                                            // Arrival comes once START has completed.
                                                            statesSeen.push_back(node != nullptr ? node->State()
                                                                                                 : StateOfNewNode());
                                                        });
    }

    DeviceNode* AddFunction()
    {
        node = kernel.Pnp().AddRootDevice({u"LumoFunc", {u"LUMOTEST\\FUNC"}, {u"LUMOTEST\\GENERIC"}, u"bus text"});
        return node;
    }

    platform::DeviceNodeState StateOfNewNode()
    {
        DeviceNode* found = kernel.Pnp().FindNode(u"ROOT\\LUMOFUNC\\0000");
        return found != nullptr ? found->State() : platform::DeviceNodeState::Enumerated;
    }

    platform::ViolationCapture capture;
    platform::Kernel kernel;
    platform::InterfaceSubscription subscription;
    std::vector<InterfaceChange> changes;
    std::vector<platform::DeviceNodeState> statesSeen;
    DeviceNode* node = nullptr;
};

TEST_F(DeviceInterfaceTest, StartedDeviceInterfaceIsListedAnnouncedAndOpens)
{
    ASSERT_NE(AddFunction(), nullptr);
    EXPECT_THAT(kernel.Pnp().InterfaceList(pnptest::GUID_DEVINTERFACE_LUMOTEST), ElementsAre(kFunctionLink));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, InterfaceChange::Kind::Arrival);
    EXPECT_EQ(changes[0].symbolicLink, kFunctionLink);
    EXPECT_EQ(statesSeen[0], platform::DeviceNodeState::Started);

    // User mode's spelling of the link, in any case, reaches the top of the stack.
    std::u16string userLink = u"\\\\?\\root#lumofunc#0000#{6B1A4B0E-6C56-4E1F-9A43-0D1F5C2A7B11}";
    platform::PnpManager::InterfaceTarget target;
    ASSERT_EQ(kernel.Pnp().OpenInterface(userLink, &target), STATUS_SUCCESS);
    EXPECT_EQ(target.device, pnptest::FunctionDevice());
    EXPECT_TRUE(target.referenceString.empty());
    ObDereferenceObject(target.device);

    EXPECT_EQ(kernel.Pnp().OpenInterface(u"\\??\\ROOT#NOTHING#0000#{6b1a4b0e-6c56-4e1f-9a43-0d1f5c2a7b11}", &target),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_THAT(kernel.Pnp().InterfaceList(kMediaClass), IsEmpty());
}

TEST_F(DeviceInterfaceTest, RemovedDeviceLosesItsInterfacesAndGetsTheSameNameBack)
{
    ASSERT_NE(AddFunction(), nullptr);
    // An interface the driver never disables: the PnP manager does, at removal.
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"extra");
    UNICODE_STRING extra{};
    ASSERT_EQ(IoRegisterDeviceInterface(node->Pdo(), &pnptest::GUID_DEVINTERFACE_LUMOTEST, &reference, &extra),
              STATUS_SUCCESS);
    EXPECT_EQ(Text(extra), std::u16string(kFunctionLink) + u"\\extra");
    ASSERT_EQ(IoSetDeviceInterfaceState(&extra, TRUE), STATUS_SUCCESS);

    ASSERT_EQ(kernel.Pnp().RemoveDevice(*node), STATUS_SUCCESS);
    node = nullptr;
    EXPECT_THAT(kernel.Pnp().InterfaceList(pnptest::GUID_DEVINTERFACE_LUMOTEST), IsEmpty());
    EXPECT_EQ(kernel.Pnp().InterfaceList(pnptest::GUID_DEVINTERFACE_LUMOTEST, true).size(), 2u);
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[2].kind, InterfaceChange::Kind::Removal);
    EXPECT_EQ(changes[3].kind, InterfaceChange::Kind::Removal);
    platform::PnpManager::InterfaceTarget target;
    EXPECT_EQ(kernel.Pnp().OpenInterface(kFunctionLink, &target), STATUS_OBJECT_NAME_NOT_FOUND);
    // A device gone: its interface cannot come back on by itself.
    EXPECT_EQ(IoSetDeviceInterfaceState(&extra, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    RtlFreeUnicodeString(&extra);

    // The device comes back under the same instance path: same link name.
    ASSERT_NE(AddFunction(), nullptr);
    EXPECT_THAT(kernel.Pnp().InterfaceList(pnptest::GUID_DEVINTERFACE_LUMOTEST), ElementsAre(kFunctionLink));
    EXPECT_THAT(capture.Violations(), IsEmpty());
}

TEST_F(DeviceInterfaceTest, InterfaceStateAnswersAsWindows)
{
    ASSERT_NE(AddFunction(), nullptr);
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"wave");
    UNICODE_STRING first{};
    UNICODE_STRING second{};
    ASSERT_EQ(IoRegisterDeviceInterface(node->Pdo(), &kMediaClass, &reference, &first), STATUS_SUCCESS);
    ASSERT_EQ(IoRegisterDeviceInterface(node->Pdo(), &kMediaClass, &reference, &second), STATUS_SUCCESS);
    EXPECT_EQ(Text(first), Text(second));

    UNICODE_STRING unknown = RTL_CONSTANT_STRING(u"\\??\\ROOT#NOTHING#0000#{00000000-0000-0000-0000-000000000000}");
    struct Step {
        PUNICODE_STRING link;
        BOOLEAN enable;
        NTSTATUS expected;
    };
    const Step steps[] = {
        {&first, FALSE, STATUS_OBJECT_NAME_NOT_FOUND},  // not enabled yet
        {&first, TRUE, STATUS_SUCCESS},
        {&second, TRUE, STATUS_OBJECT_NAME_EXISTS},  // the same interface
        {&first, FALSE, STATUS_SUCCESS},
        {&first, FALSE, STATUS_OBJECT_NAME_NOT_FOUND},
        {&unknown, TRUE, STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(IoSetDeviceInterfaceState(steps[i].link, steps[i].enable), steps[i].expected);
    }
    RtlFreeUnicodeString(&first);
    RtlFreeUnicodeString(&second);
}

TEST_F(DeviceInterfaceTest, GetDeviceInterfacesListsByClassAndDevice)
{
    ASSERT_NE(AddFunction(), nullptr);
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"idle");
    UNICODE_STRING idle{};
    ASSERT_EQ(IoRegisterDeviceInterface(node->Pdo(), &pnptest::GUID_DEVINTERFACE_LUMOTEST, &reference, &idle),
              STATUS_SUCCESS);

    PZZWSTR list = nullptr;
    ASSERT_EQ(IoGetDeviceInterfaces(&pnptest::GUID_DEVINTERFACE_LUMOTEST, nullptr, 0, &list), STATUS_SUCCESS);
    EXPECT_THAT(MultiString(list), ElementsAre(kFunctionLink));
    ExFreePool(list);

    ASSERT_EQ(IoGetDeviceInterfaces(&pnptest::GUID_DEVINTERFACE_LUMOTEST, node->Pdo(),
                                    DEVICE_INTERFACE_INCLUDE_NONACTIVE, &list),
              STATUS_SUCCESS);
    EXPECT_THAT(MultiString(list), ElementsAre(kFunctionLink, Text(idle)));
    ExFreePool(list);

    ASSERT_EQ(IoGetDeviceInterfaces(&kMediaClass, nullptr, 0, &list), STATUS_SUCCESS);
    EXPECT_THAT(MultiString(list), IsEmpty());
    ExFreePool(list);
    RtlFreeUnicodeString(&idle);
}

TEST_F(DeviceInterfaceTest, RegisteringOnAnFdoIsReported)
{
    ASSERT_NE(AddFunction(), nullptr);
    UNICODE_STRING link{};
    EXPECT_EQ(IoRegisterDeviceInterface(pnptest::FunctionDevice(), &kMediaClass, nullptr, &link),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(capture.Count("PNP_INVALID_PDO"), 1u);
    EXPECT_EQ(link.Buffer, nullptr);
}

TEST_F(DeviceInterfaceTest, DevicePropertiesComeFromTheBusAndTheBinding)
{
    ASSERT_NE(AddFunction(), nullptr);
    auto read = [&](DEVICE_REGISTRY_PROPERTY property, std::vector<UCHAR>* value) {
        ULONG length = 0;
        NTSTATUS status = IoGetDeviceProperty(node->Pdo(), property, 0, nullptr, &length);
        if (status != STATUS_BUFFER_TOO_SMALL) {
            return status;
        }
        value->resize(length);
        return IoGetDeviceProperty(node->Pdo(), property, length, value->data(), &length);
    };
    auto text = [](const std::vector<UCHAR>& value) {
        return std::u16string(reinterpret_cast<const char16_t*>(value.data()));
    };

    struct StringCase {
        DEVICE_REGISTRY_PROPERTY property;
        std::u16string expected;
    };
    const StringCase strings[] = {
        {DevicePropertyDeviceDescription, u"Lumo test function"},  // the INF's, over the bus's
        {DevicePropertyHardwareID, u"LUMOTEST\\FUNC"},
        {DevicePropertyCompatibleIDs, u"LUMOTEST\\GENERIC"},
        {DevicePropertyClassGuid, u"{4d36e96c-e325-11ce-bfc1-08002be10318}"},
        {DevicePropertyDriverKeyName, u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000"},
        {DevicePropertyEnumeratorName, u"ROOT"},
    };
    for (const auto& c : strings) {
        SCOPED_TRACE(c.property);
        std::vector<UCHAR> value;
        ASSERT_EQ(read(c.property, &value), STATUS_SUCCESS);
        EXPECT_EQ(text(value), c.expected);
    }

    // Multi-strings end with two nulls.
    std::vector<UCHAR> ids;
    ASSERT_EQ(read(DevicePropertyHardwareID, &ids), STATUS_SUCCESS);
    EXPECT_EQ(ids.size(), (std::u16string_view(u"LUMOTEST\\FUNC").size() + 2) * sizeof(WCHAR));

    std::vector<UCHAR> name;
    ASSERT_EQ(read(DevicePropertyPhysicalDeviceObjectName, &name), STATUS_SUCCESS);
    EXPECT_TRUE(text(name).starts_with(u"\\Device\\"));

    ULONG address = 0;
    ULONG length = 0;
    EXPECT_EQ(IoGetDeviceProperty(node->Pdo(), DevicePropertyAddress, sizeof(address), &address, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(length, sizeof(ULONG));
    EXPECT_EQ(address, MAXULONG);  // the root bus gives no address

    WCHAR small[4];
    EXPECT_EQ(IoGetDeviceProperty(node->Pdo(), DevicePropertyHardwareID, sizeof(small), small, &length),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, ids.size());
    EXPECT_EQ(IoGetDeviceProperty(node->Pdo(), DevicePropertyLocationInformation, 0, nullptr, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoGetDeviceProperty(node->Pdo(), static_cast<DEVICE_REGISTRY_PROPERTY>(0x40), 0, nullptr, &length),
              STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(IoGetDeviceProperty(pnptest::FunctionDevice(), DevicePropertyHardwareID, 0, nullptr, &length),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST(DevicePropertyTest, BusChildHasItsLocationAndAddress)
{
    pnptest::ResetTestDrivers();
    platform::Kernel kernel;
    kernel.Pnp().AddDriverBinding({u"LUMOTEST\\BUS", u"lumobus", pnptest::BusDriverEntry});
    DeviceNode* bus = kernel.Pnp().AddRootDevice({u"LumoBus", {u"LUMOTEST\\BUS"}, {}, {}});
    ASSERT_NE(bus, nullptr);
    ASSERT_EQ(bus->Children().size(), 1u);
    PDEVICE_OBJECT pdo = bus->Children().front()->Pdo();

    WCHAR location[64];
    ULONG length = 0;
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyLocationInformation, sizeof(location), location, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(location), pnptest::kChildLocation);
    ULONG address = 0;
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof(address), &address, &length), STATUS_SUCCESS);
    EXPECT_EQ(address, 1u);
    // Without a bound driver there is no class and no driver key.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, 0, nullptr, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(bus->Children().front()->State(), platform::DeviceNodeState::DriverMissing);
}

}  // namespace
