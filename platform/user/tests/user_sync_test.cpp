// Events, waits, Sleep and threads of user processes, in virtual time.
#include "user_test_support.h"

#include <atomic>
#include <thread>
#include <vector>

namespace usertest {
namespace {

using UserSyncTest = UserModeTest;

TEST_F(UserSyncTest, ManualAndAutoResetEventsWakeAsOnWindows)
{
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);

    // An auto-reset event lets one wait through and resets.
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    EXPECT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    HANDLE both[] = {manual, automatic};
    EXPECT_TRUE(SetEvent(automatic));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(SetEvent(automatic));
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);

    CloseHandle(manual);
    CloseHandle(automatic);
}

TEST_F(UserSyncTest, TimedWaitsAndSleepMoveVirtualTimeOnTheClockThread)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const LONGLONG start = NowMs();
    EXPECT_EQ(WaitForSingleObject(event, 30), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(NowMs() - start, 30);
    Sleep(12);
    EXPECT_EQ(NowMs() - start, 42);
    CloseHandle(event);
}

// A critical section is recursive and keeps the threads out of each other's
// way; a thread that waits for it on the clock thread moves virtual time, so a
// holder that waits for something the clock brings (a device, a timer) gets out.
TEST_F(UserSyncTest, CriticalSectionIsRecursiveAndAContendedEntryLetsTheHolderSleepOut)
{
    static CRITICAL_SECTION section;
    static std::atomic<int> inside{0};
    static std::atomic<int> overlaps{0};
    static std::atomic<bool> holding{false};
    static KEVENT due;  // what the holder waits for, as a device's answer
    KeInitializeEvent(&due, NotificationEvent, FALSE);
    Clock().Schedule(Clock().Now() + 25 * platform::Clock::kMillisecond,
                     [] { KeSetEvent(&due, IO_NO_INCREMENT, FALSE); });
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);

    HANDLE holder = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            EnterCriticalSection(&section);
            holding = true;
            KeWaitForSingleObject(&due, Executive, KernelMode, FALSE, nullptr);
            LeaveCriticalSection(&section);
            return 0;
        },
        nullptr, 0, nullptr);
    while (!holding.load()) {
        std::this_thread::yield();
    }
    const LONGLONG start = NowMs();
    EnterCriticalSection(&section);
    EXPECT_EQ(NowMs() - start, 25);
    LeaveCriticalSection(&section);
    EXPECT_EQ(WaitForSingleObject(holder, INFINITE), WAIT_OBJECT_0);
    CloseHandle(holder);

    // Four threads, each entering many times: never two inside at once.
    std::vector<HANDLE> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD {
                for (int i = 0; i < 2000; ++i) {
                    EnterCriticalSection(&section);
                    if (inside.fetch_add(1) != 0) {
                        overlaps.fetch_add(1);
                    }
                    inside.fetch_sub(1);
                    LeaveCriticalSection(&section);
                }
                return 0;
            },
            nullptr, 0, nullptr));
    }
    for (HANDLE thread : threads) {
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
    EXPECT_EQ(overlaps.load(), 0);
    DeleteCriticalSection(&section);
}

TEST_F(UserSyncTest, BadHandlesFailTheWait)
{
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    struct Case {
        DWORD count;
        HANDLE handle;
        DWORD error;
    };
    const Case cases[] = {
        {1, reinterpret_cast<HANDLE>(0x1234), ERROR_INVALID_HANDLE},
        {1, nullptr, ERROR_INVALID_HANDLE},
        // A completion port is not waited on; its packets are taken.
        {1, port, ERROR_INVALID_HANDLE},
        {0, event, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, event, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        std::vector<HANDLE> handles(std::max<DWORD>(c.count, 1), c.handle);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForMultipleObjects(c.count, handles.data(), FALSE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_FALSE(SetEvent(port));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
    CloseHandle(port);
}

TEST_F(UserSyncTest, ThreadRunsInItsCreatorsProcessAndSignalsItsEnd)
{
    struct Context {
        HANDLE go;
        DWORD processId = 0;
        DWORD threadId = 0;
    } context{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    DWORD threadId = 0;
    HANDLE thread = CreateThread(
        nullptr, 4096,
        [](LPVOID parameter) -> DWORD {
            auto* c = static_cast<Context*>(parameter);
            WaitForSingleObject(c->go, INFINITE);
            c->processId = GetCurrentProcessId();
            c->threadId = GetCurrentThreadId();
            return 0x2A;
        },
        &context, 0, &threadId);
    ASSERT_NE(thread, nullptr);

    DWORD exitCode = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
    EXPECT_EQ(exitCode, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    SetEvent(context.go);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
    EXPECT_EQ(exitCode, 0x2Au);
    EXPECT_EQ(context.processId, GetCurrentProcessId());
    EXPECT_EQ(context.threadId, threadId);
    EXPECT_NE(threadId, GetCurrentThreadId());
    CloseHandle(thread);
    CloseHandle(context.go);
}

TEST_F(UserSyncTest, HandlesBelongToTheirProcess)
{
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    PEPROCESS other = NewProcess("other.exe");
    platform::ProcessScope inOther(other);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(event));
}

}  // namespace
}  // namespace usertest
