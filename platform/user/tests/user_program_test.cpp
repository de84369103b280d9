// Programs started by their path in processes of their own, the process
// list, and window timers in the machine's time.
#include "user_test_support.h"

#include "gateway_pipes.h"

#include <atomic>
#include <string>
#include <thread>

namespace usertest {
namespace {

constexpr char16_t kTool[] = u"C:\\Tools\\Lumo Tool.exe";

class UserProgramTest : public UserModeTest {
protected:
    ~UserProgramTest() override
    {
        platform::gateway::WaitForPrograms();
        platform::gateway::UnregisterProgram(kTool);
    }

    std::vector<PROCESSENTRY32W> Snapshot()
    {
        std::vector<PROCESSENTRY32W> entries;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            entries.push_back(entry);
        }
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        CloseHandle(snapshot);
        return entries;
    }
};

TEST_F(UserProgramTest, StartedProgramRunsInAProcessOfItsOwnAndIsListedWhileItRuns)
{
    struct Seen {
        std::u16string commandLine;
        DWORD processId = 0;
    };
    static Seen seen;
    seen = Seen{};
    // Handles belong to their process; the program waits for a flag.
    static std::atomic<bool> release{false};
    release = false;
    platform::gateway::RegisterProgram(kTool, [](const std::u16string& commandLine) -> ULONG {
        seen.commandLine = commandLine;
        seen.processId = GetCurrentProcessId();
        while (!release.load()) {
            std::this_thread::yield();
        }
        return 7;
    });

    // Unknown paths and verbs.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(ShellExecuteW(nullptr, nullptr, u"C:\\nothing.exe", u"", nullptr, 1)),
              static_cast<ULONG_PTR>(SE_ERR_FNF));
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(ShellExecuteW(nullptr, u"print", kTool, u"", nullptr, 1)),
              static_cast<ULONG_PTR>(SE_ERR_NOASSOC));

    std::u16string line = u"\"C:\\tools\\lumo tool.exe\" --quiet";
    PROCESS_INFORMATION information{};
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &information));
    EXPECT_NE(information.dwProcessId, GetCurrentProcessId());
    EXPECT_EQ(WaitForSingleObject(information.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(information.hProcess, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

    std::vector<PROCESSENTRY32W> running = Snapshot();
    auto tool = std::find_if(running.begin(), running.end(),
                             [&](const PROCESSENTRY32W& entry) { return entry.th32ProcessID == information.dwProcessId; });
    ASSERT_NE(tool, running.end());
    EXPECT_EQ(std::u16string(tool->szExeFile), u"lumo tool.exe");
    EXPECT_EQ(tool->th32ParentProcessID, GetCurrentProcessId());

    release = true;
    ASSERT_EQ(WaitForSingleObject(information.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(seen.commandLine, line);
    EXPECT_EQ(seen.processId, information.dwProcessId);
    ASSERT_TRUE(GetExitCodeProcess(information.hProcess, &code));
    EXPECT_EQ(code, 7u);
    // Only a process handle answers.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(GetExitCodeProcess(event, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
    running = Snapshot();
    EXPECT_TRUE(std::none_of(running.begin(), running.end(), [&](const PROCESSENTRY32W& entry) {
        return entry.th32ProcessID == information.dwProcessId;
    }));
    CloseHandle(information.hProcess);
}

LRESULT CALLBACK CountingWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(UserProgramTest, TimerComesDueInTheMachinesTimeOncePerTakeAndStopsWhenKilled)
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = CountingWindow;
    windowClass.lpszClassName = u"TimerTest";
    ASSERT_NE(RegisterClassExW(&windowClass), 0);
    HWND window = CreateWindowExW(0, u"TimerTest", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(SetTimer(window, 4711, 500, nullptr), 4711u);

    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    Clock().AdvanceMs(499);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    Clock().AdvanceMs(1);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(msg.wParam, 4711u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    // Posted messages come first; periods missed meanwhile give one WM_TIMER.
    Clock().AdvanceMs(2000);
    PostMessageW(window, WM_USER, 0, 0);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER));
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    // GetMessage takes a due timer as well.
    Clock().AdvanceMs(500);
    ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));

    EXPECT_TRUE(KillTimer(window, 4711));
    EXPECT_FALSE(KillTimer(window, 4711));
    Clock().AdvanceMs(1000);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    // Another thread cannot set a timer on this window; a destroyed window's
    // timers go with it.
    std::thread([&] {
        platform::ProcessScope inApp(app.Get());
        EXPECT_EQ(SetTimer(window, 1, 100, nullptr), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }).join();
    ASSERT_EQ(SetTimer(window, 1, 100, nullptr), 1u);
    EXPECT_TRUE(DestroyWindow(window));
    Clock().AdvanceMs(200);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_TRUE(UnregisterClassW(u"TimerTest", nullptr));
}

}  // namespace
}  // namespace usertest
