// Windows, message queues and the broadcasts the system sends to windows:
// device-interface arrival and removal, device-node changes, and sleep and
// resume.
#include "user_test_support.h"

#include <dbt.h>

#include <future>
#include <mutex>
#include <thread>

namespace usertest {
namespace {

struct Seen {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    DWORD thread;
    std::u16string name;  // a device-interface broadcast's path
    DWORD recordSize = 0;
    GUID classGuid{};
};

std::mutex g_seenLock;
std::vector<Seen> g_seen;
LRESULT g_createAnswer = 0;

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    Seen seen{hwnd, message, wParam, GetCurrentThreadId()};
    if (message == WM_DEVICECHANGE && lParam != 0) {
        auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
        seen.recordSize = record->dbcc_size;
        seen.classGuid = record->dbcc_classguid;
        seen.name = record->dbcc_name;
    }
    {
        std::lock_guard guard(g_seenLock);
        g_seen.push_back(seen);
    }
    if (message == WM_CREATE) {
        return g_createAnswer;
    }
    if (message == WM_USER) {
        return static_cast<LRESULT>(wParam * 2);
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool IsDevNodesChanged(const Seen& seen)
{
    return seen.message == WM_DEVICECHANGE && seen.wParam == DBT_DEVNODES_CHANGED;
}

// The messages seen, less the device-node broadcasts every top-level window
// gets unasked.
std::vector<UINT> MessagesSeen()
{
    std::lock_guard guard(g_seenLock);
    std::vector<UINT> messages;
    for (const Seen& seen : g_seen) {
        if (!IsDevNodesChanged(seen)) {
            messages.push_back(seen.message);
        }
    }
    return messages;
}

std::vector<Seen> DevNodesChangesSeen()
{
    std::lock_guard guard(g_seenLock);
    std::vector<Seen> matching;
    for (const Seen& seen : g_seen) {
        if (IsDevNodesChanged(seen)) {
            matching.push_back(seen);
        }
    }
    return matching;
}

std::vector<Seen> SeenOf(UINT message)
{
    std::lock_guard guard(g_seenLock);
    std::vector<Seen> matching;
    for (const Seen& seen : g_seen) {
        if (seen.message == message && !IsDevNodesChanged(seen)) {
            matching.push_back(seen);
        }
    }
    return matching;
}

void PumpAll()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
    }
}

constexpr WCHAR kClassName[] = u"PlatformTestWindow";

class UserWindowTest : public UserModeTest {
protected:
    UserWindowTest()
    {
        g_seen.clear();
        g_createAnswer = 0;
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = RecordingProc;
        windowClass.lpszClassName = kClassName;
        RegisterClassW(&windowClass);
    }
    ~UserWindowTest() override
    {
        for (HWND window : windows) {
            if (IsWindow(window)) {
                DestroyWindow(window);
            }
        }
        UnregisterClassW(kClassName, nullptr);
    }

    HWND Create(HWND parent = nullptr)
    {
        HWND window = CreateWindowExW(0, kClassName, u"", 0, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
        windows.push_back(window);
        return window;
    }

    std::vector<HWND> windows;
};

TEST_F(UserWindowTest, ClassesAndWindowsFollowWindowsRules)
{
    WNDCLASSW again{};
    again.lpfnWndProc = RecordingProc;
    again.lpszClassName = kClassName;
    EXPECT_EQ(RegisterClassW(&again), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));

    HWND window = Create();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(MessagesSeen(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
    EXPECT_FALSE(UnregisterClassW(kClassName, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));

    // WM_CREATE answering -1 refuses the window.
    g_createAnswer = -1;
    EXPECT_EQ(Create(), nullptr);
    g_createAnswer = 0;

    g_seen.clear();
    PostMessageW(window, WM_USER, 1, 0);
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(IsWindow(window));
    // What was posted to it goes with it.
    PumpAll();
    EXPECT_EQ(MessagesSeen(), (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

// A window belongs to its thread: its messages run there, only that thread
// destroys it, and it goes when the thread ends.
TEST_F(UserWindowTest, MessagesRunOnTheThreadThatOwnsTheWindow)
{
    std::promise<HWND> created;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    DWORD ownerThread = 0;
    PEPROCESS process = app.Get();
    std::thread owner([&, process] {
        platform::ProcessScope scope(process);
        ownerThread = GetCurrentThreadId();
        created.set_value(Create());
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            DispatchMessageW(&msg);
        }
        released.wait();
    });
    HWND window = created.get_future().get();

    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(PostMessageW(window, WM_USER, 1, 0));
    // A message sent from here is answered by the owner. Sent messages go
    // before posted ones, so the posted one may still wait in the queue when
    // the answer comes back; it runs before the WM_QUIT posted after it.
    EXPECT_EQ(SendMessageW(window, WM_USER, 21, 0), 42);
    EXPECT_FALSE(SeenOf(WM_USER).empty());

    EXPECT_TRUE(PostThreadMessageW(ownerThread, WM_QUIT, 0, 0));
    release.set_value();
    owner.join();
    auto users = SeenOf(WM_USER);
    ASSERT_EQ(users.size(), 2u);
    for (const Seen& seen : users) {
        EXPECT_EQ(seen.thread, ownerThread);
    }
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostThreadMessageW(ownerThread, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

// Interface arrival and removal reach the registered window through its
// thread's queue, never inside the PnP operation that caused them.
TEST_F(UserWindowTest, DeviceInterfaceBroadcastsReachTheRegisteredWindow)
{
    HWND window = Create();
    HWND other = Create();
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_USERTEST;
    HDEVNOTIFY registration = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(registration, nullptr);

    DEV_BROADCAST_HDR handleFilter{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_HANDLE, 0};
    EXPECT_EQ(RegisterDeviceNotificationW(window, &handleFilter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));

    g_seen.clear();
    PostMessageW(window, WM_USER, 5, 0);
    ASSERT_EQ(machine.Pnp().DisableDevice(*device), STATUS_SUCCESS);
    ASSERT_EQ(machine.Pnp().EnableDevice(*device), STATUS_SUCCESS);
    EXPECT_TRUE(SeenOf(WM_DEVICECHANGE).empty());
    PumpAll();
    // Broadcasts are sent messages: they run before the posted one is taken.
    EXPECT_EQ(MessagesSeen(), (std::vector<UINT>{WM_DEVICECHANGE, WM_DEVICECHANGE, WM_USER}));
    std::vector<Seen> changes = SeenOf(WM_DEVICECHANGE);
    ASSERT_EQ(changes.size(), 2u);
    const std::u16string path = kDevicePath;
    const WPARAM events[] = {DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEARRIVAL};
    for (size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].hwnd, window);
        EXPECT_EQ(changes[i].wParam, events[i]);
        EXPECT_EQ(changes[i].name, path);
        EXPECT_EQ(changes[i].recordSize, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                                             (path.size() + 1) * sizeof(WCHAR));
        EXPECT_TRUE(changes[i].classGuid == GUID_DEVINTERFACE_USERTEST);
    }

    EXPECT_TRUE(UnregisterDeviceNotification(registration));
    EXPECT_FALSE(UnregisterDeviceNotification(registration));
    g_seen.clear();
    ASSERT_EQ(machine.Pnp().DisableDevice(*device), STATUS_SUCCESS);
    ASSERT_EQ(machine.Pnp().EnableDevice(*device), STATUS_SUCCESS);
    PumpAll();
    EXPECT_TRUE(SeenOf(WM_DEVICECHANGE).empty());
    (void)other;
}

// Every top-level window hears, unasked, that device nodes changed: once
// for the changes that came while the message waited for its thread, with
// no record; child windows do not.
TEST_F(UserWindowTest, DeviceNodeChangesAreBroadcastToTopLevelWindowsOncePerRun)
{
    HWND first = Create();
    HWND second = Create();
    HWND child = Create(first);
    ASSERT_NE(child, nullptr);
    g_seen.clear();
    ASSERT_EQ(machine.Pnp().DisableDevice(*device), STATUS_SUCCESS);
    ASSERT_EQ(machine.Pnp().EnableDevice(*device), STATUS_SUCCESS);
    EXPECT_TRUE(DevNodesChangesSeen().empty());
    PumpAll();
    std::vector<Seen> changes = DevNodesChangesSeen();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].hwnd, first);
    EXPECT_EQ(changes[1].hwnd, second);
    for (const Seen& seen : changes) {
        EXPECT_EQ(seen.recordSize, 0u);
        EXPECT_EQ(seen.thread, GetCurrentThreadId());
    }

    // Taken: the next change brings another; a destroyed window hears nothing.
    g_seen.clear();
    ASSERT_TRUE(DestroyWindow(second));
    ASSERT_EQ(machine.Pnp().DisableDevice(*device), STATUS_SUCCESS);
    PumpAll();
    changes = DevNodesChangesSeen();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].hwnd, first);
    ASSERT_EQ(machine.Pnp().EnableDevice(*device), STATUS_SUCCESS);
    PumpAll();
    EXPECT_EQ(DevNodesChangesSeen().size(), 2u);
}

// GWLP_USERDATA: a value of the program's own per window, which JUCE's hidden
// windows use to find their owner.
TEST_F(UserWindowTest, AWindowKeepsItsUserData)
{
    HWND window = Create();
    HWND other = Create();
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 0);
    const LONG_PTR value = static_cast<LONG_PTR>(0x7EEDBEEF12345678LL);
    EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, value), 0);
    EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, -value), value);
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), -value);
    EXPECT_EQ(GetWindowLongPtrW(other, GWLP_USERDATA), 0);

    struct Failure {
        HWND window;
        int index;
        DWORD error;
    };
    ASSERT_TRUE(DestroyWindow(other));
    for (const Failure& failure : {Failure{window, -4, ERROR_INVALID_INDEX}, Failure{window, 8, ERROR_INVALID_INDEX},
                                   Failure{other, GWLP_USERDATA, ERROR_INVALID_WINDOW_HANDLE}}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetWindowLongPtrW(failure.window, failure.index), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(failure.error));
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(SetWindowLongPtrW(failure.window, failure.index, 1), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(failure.error));
    }
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), -value);
}

TEST_F(UserWindowTest, SleepAndResumeAreBroadcastToTopLevelWindows)
{
    HWND topLevel = Create();
    HWND child = Create(topLevel);
    ASSERT_NE(child, nullptr);
    g_seen.clear();
    ASSERT_EQ(machine.Sleep(), STATUS_SUCCESS);
    ASSERT_EQ(machine.Resume(), STATUS_SUCCESS);
    PumpAll();
    std::vector<Seen> power = SeenOf(WM_POWERBROADCAST);
    ASSERT_EQ(power.size(), 3u);
    const WPARAM events[] = {PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND};
    for (size_t i = 0; i < power.size(); ++i) {
        EXPECT_EQ(power[i].hwnd, topLevel);
        EXPECT_EQ(power[i].wParam, events[i]);
    }
}

TEST_F(UserWindowTest, SetupDiReadsTheHardwareIdsOfAnInterfacesDevice)
{
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USERTEST, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USERTEST, 0, &data));
    std::vector<unsigned char> buffer(512);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    detail->cbSize = sizeof(*detail);
    SP_DEVINFO_DATA deviceData{};
    deviceData.cbSize = sizeof(deviceData);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, 512, nullptr, &deviceData));

    DWORD required = 0;
    DWORD type = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &deviceData, SPDRP_HARDWAREID, &type, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    const std::u16string id = kHardwareId;
    EXPECT_EQ(required, (id.size() + 2) * sizeof(WCHAR));
    std::vector<WCHAR> ids(required / sizeof(WCHAR));
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &deviceData, SPDRP_HARDWAREID, &type,
                                                  reinterpret_cast<PBYTE>(ids.data()), required, nullptr));
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_EQ(std::u16string(ids.data()), id);
    EXPECT_EQ(ids.back(), 0);

    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &deviceData, SPDRP_DEVICEDESC, &type, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace
}  // namespace usertest
