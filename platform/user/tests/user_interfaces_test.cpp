// The device-interface lists of SetupAPI and the configuration manager, their
// size protocols and errors, and the uses the platform reports.
#include "user_test_support.h"

#include "gateway.h"
#include "verifier.h"

#include <gmock/gmock.h>

#include <cstddef>
#include <thread>

namespace usertest {
namespace {

using ::testing::ElementsAre;

using InterfaceListTest = UserModeTest;

constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

TEST_F(InterfaceListTest, DetailFollowsTheSizeProtocolAndChecksItsStructures)
{
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USERTEST, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{sizeof(data)};
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USERTEST, 0, &data));
    EXPECT_EQ(data.Flags, static_cast<DWORD>(SPINT_ACTIVE));
    EXPECT_TRUE(IsEqualGUID(data.InterfaceClassGuid, GUID_DEVINTERFACE_USERTEST));

    const DWORD required = kPathOffset + sizeof(kDevicePath);
    alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_W) BYTE storage[512];
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage);
    SP_DEVICE_INTERFACE_DATA badData{sizeof(data) - 4};

    struct Case {
        PSP_DEVICE_INTERFACE_DATA data;
        SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail;
        DWORD cbSize;
        DWORD size;
        DWORD error;
        DWORD reportedRequired;  // 0: RequiredSize not written
    };
    const Case cases[] = {
        {&data, nullptr, 0, 0, ERROR_INSUFFICIENT_BUFFER, required},
        {&data, detail, sizeof(*detail), required - 1, ERROR_INSUFFICIENT_BUFFER, required},
        {&data, detail, sizeof(*detail), required, ERROR_SUCCESS, required},
        {&data, nullptr, 0, required, ERROR_INVALID_USER_BUFFER, 0},
        // The 32-bit layout's cbSize (6) is refused in a 64-bit process.
        {&data, detail, 6, required, ERROR_INVALID_USER_BUFFER, 0},
        {&data, detail, sizeof(*detail), kPathOffset, ERROR_INVALID_USER_BUFFER, 0},
        {&badData, detail, sizeof(*detail), required, ERROR_INVALID_USER_BUFFER, 0},
    };
    for (const Case& c : cases) {
        if (c.detail != nullptr) {
            c.detail->cbSize = c.cbSize;
        }
        DWORD reported = 0;
        SetLastError(ERROR_GEN_FAILURE);
        BOOL result = SetupDiGetDeviceInterfaceDetailW(set, c.data, c.detail, c.size, &reported, nullptr);
        EXPECT_EQ(result, c.error == ERROR_SUCCESS ? TRUE : FALSE);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(reported, c.reportedRequired);
    }
    EXPECT_EQ(std::u16string(detail->DevicePath), kDevicePath);

    data.cbSize = sizeof(data);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USERTEST, 1, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kSystemSetupClass, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    badData.cbSize = sizeof(data) + 8;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USERTEST, 0, &badData));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));

    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USERTEST, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A list is what was there when it was made; without DIGCF_PRESENT it also
// holds the interfaces that are no longer enabled.
TEST_F(InterfaceListTest, ListsKeepTheirContentsAndNameAbsentInterfacesOnRequest)
{
    HDEVINFO before = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USERTEST, nullptr, nullptr,
                                           DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    machine.UnplugRootDevice(*device);

    SP_DEVICE_INTERFACE_DATA data{sizeof(data)};
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(before, nullptr, &GUID_DEVINTERFACE_USERTEST, 0, &data));
    HDEVINFO present = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USERTEST, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(present, nullptr, &GUID_DEVINTERFACE_USERTEST, 0, &data));
    HDEVINFO all = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USERTEST, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(all, nullptr, &GUID_DEVINTERFACE_USERTEST, 0, &data));
    EXPECT_EQ(data.Flags, 0u);

    GUID guid = GUID_DEVINTERFACE_USERTEST;
    ULONG presentLength = 0;
    ULONG allLength = 0;
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&presentLength, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CR_SUCCESS);
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&allLength, &guid, nullptr,
                                                 CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES),
              CR_SUCCESS);
    EXPECT_EQ(presentLength, 1u);
    EXPECT_EQ(allLength, std::char_traits<char16_t>::length(kDevicePath) + 2);
    for (HDEVINFO set : {before, present, all}) {
        SetupDiDestroyDeviceInfoList(set);
    }
}

TEST_F(InterfaceListTest, CmListIsAMultiStringThatMustFitItsBuffer)
{
    GUID guid = GUID_DEVINTERFACE_USERTEST;
    ULONG length = 0;
    ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CR_SUCCESS);
    const size_t pathLength = std::char_traits<char16_t>::length(kDevicePath);
    ASSERT_EQ(length, pathLength + 2);

    std::vector<WCHAR> buffer(length + 4, u'x');
    EXPECT_EQ(CM_Get_Device_Interface_ListW(&guid, nullptr, buffer.data(), length - 1,
                                            CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CR_BUFFER_SMALL);
    ASSERT_EQ(CM_Get_Device_Interface_ListW(&guid, nullptr, buffer.data(), length,
                                            CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CR_SUCCESS);
    EXPECT_EQ(std::u16string(buffer.data()), kDevicePath);
    EXPECT_EQ(buffer[pathLength], 0);
    EXPECT_EQ(buffer[pathLength + 1], 0);
    EXPECT_EQ(buffer[pathLength + 2], u'x');

    GUID none = kSystemSetupClass;
    ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &none, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CR_SUCCESS);
    EXPECT_EQ(length, 1u);

    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(nullptr, &guid, nullptr, 0), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, nullptr, nullptr, 0), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, 2), CR_INVALID_FLAG);
    EXPECT_EQ(CM_Get_Device_Interface_ListW(&guid, nullptr, nullptr, length, 0), CR_INVALID_POINTER);
}

TEST_F(InterfaceListTest, UsesThePlatformDoesNotProvideAreReported)
{
    platform::ViolationCapture capture;
    WCHAR instance[] = u"ROOT\\USERIO\\0000";
    GUID guid = GUID_DEVINTERFACE_USERTEST;
    ULONG length = 0;
    SP_DEVINFO_DATA deviceData{sizeof(deviceData)};
    SP_DEVICE_INTERFACE_DATA data{sizeof(data)};

    EXPECT_EQ(SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(SetupDiGetClassDevsW(&guid, instance, nullptr, DIGCF_DEVICEINTERFACE), INVALID_HANDLE_VALUE);
    HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, &deviceData, &guid, 0, &data));
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, instance, 0), CR_INVALID_DEVICE_ID);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\LumoEvent"), nullptr);
    EXPECT_EQ(capture.Count("UNSUPPORTED_BY_PLATFORM"), 5u);
    SetupDiDestroyDeviceInfoList(set);

    // User mode runs in a user process; a bare host thread runs in none.
    std::thread([] { EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr); }).join();
    EXPECT_EQ(capture.Count("USER_CALL_OUTSIDE_PROCESS"), 1u);
}

// The gateway's notification entry, ready for device-change windows.
TEST_F(InterfaceListTest, InterfaceNotificationsTellArrivalAndRemoval)
{
    std::vector<std::pair<bool, std::u16string>> notices;
    platform::gateway::InterfaceNotifications notifications(
        GUID_DEVINTERFACE_USERTEST, [&](const platform::gateway::InterfaceNotice& notice) {
            notices.emplace_back(notice.arrival, notice.symbolicLink);
        });
    const std::u16string link = u"\\??\\ROOT#USERIO#0001#{3e1f8b52-7c4d-4a96-b0e3-5d2a9c8f1b67}";
    platform::DeviceNode* second = machine.AddRootDevice({u"UserIo", {kHardwareId}, {}, u"second"});
    ASSERT_NE(second, nullptr);
    machine.UnplugRootDevice(*second);
    EXPECT_THAT(notices, ElementsAre(std::pair{true, link}, std::pair{false, link}));
}

}  // namespace
}  // namespace usertest
