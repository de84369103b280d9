// What happens to user-mode I/O when its process ends or its device goes, and
// threads of other processes waiting on the machine's time.
#include "user_test_support.h"

#include "gateway.h"

#include <gmock/gmock.h>

#include <future>

namespace usertest {
namespace {

using ::testing::ElementsAre;

using UserProcessTest = UserModeTest;

TEST_F(UserProcessTest, EndingAProcessCancelsItsRequestsThenClosesItsFiles)
{
    PEPROCESS player = NewProcess("player.exe");
    OVERLAPPED overlapped{};
    USERTEST_PEND_RESULT result{};
    {
        platform::ProcessScope inPlayer(player);
        HANDLE file = Open();
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(Pend(file, &overlapped, &result));
        ASSERT_EQ(QueuedRequestCount(), 1u);
    }
    Processes().End(player, STATUS_SUCCESS);

    // Cancelled first (the driver's cancel routine), then CLEANUP and CLOSE.
    EXPECT_EQ(QueuedRequestCount(), 0u);
    EXPECT_EQ(StatusOf(overlapped), STATUS_CANCELLED);
    EXPECT_THAT(Events(), ElementsAre("CREATE", "CLEANUP", "CLOSE"));
    EXPECT_EQ(Processes().Handles(player).Count(), 0u);
}

// A request the driver neither cancels nor cleans up outlives its process: its
// end no longer writes the process's memory, and CLOSE follows it.
TEST_F(UserProcessTest, RequestOutlivingItsProcessLeavesTheProcessMemoryAlone)
{
    PEPROCESS player = NewProcess("player.exe");
    OVERLAPPED overlapped{};
    USERTEST_PEND_RESULT result{};
    {
        platform::ProcessScope inPlayer(player);
        HANDLE file = Open();
        EXPECT_FALSE(Pend(file, &overlapped, &result, 6, USERTEST_PEND_UNCANCELABLE));
    }
    Processes().End(player, STATUS_SUCCESS);
    EXPECT_THAT(Events(), ElementsAre("CREATE", "CLEANUP"));
    EXPECT_EQ(QueuedRequestCount(), 1u);

    Clock().AdvanceMs(6);
    EXPECT_EQ(QueuedRequestCount(), 0u);
    EXPECT_EQ(StatusOf(overlapped), STATUS_PENDING);
    EXPECT_EQ(result.Sequence, 0u);
    // The next call into the kernel (from the app) sends the owed CLOSE.
    EXPECT_EQ(GetCurrentProcessId(), Processes().Id(app));
    EXPECT_THAT(Events(), ElementsAre("CREATE", "CLEANUP", "CLOSE"));
}

TEST_F(UserProcessTest, SurpriseRemovalEndsRequestsAndRemovalWaitsForTheHandle)
{
    HANDLE file = Open();
    OverlappedWithEvent overlapped;
    USERTEST_PEND_RESULT result{};
    EXPECT_FALSE(Pend(file, &overlapped, &result));

    machine.UnplugRootDevice(*device);
    DWORD bytes;
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_THAT(Events(), ElementsAre("CREATE", "SURPRISE_REMOVAL"));

    // The handle still works, but the device refuses, and is no longer listed or opened.
    ULONG value = 1;
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_USERTEST_ECHO, &value, sizeof(value), &value, sizeof(value), &bytes,
                                 nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ULONG length = 0;
    GUID guid = GUID_DEVINTERFACE_USERTEST;
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CR_SUCCESS);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    EXPECT_TRUE(CloseHandle(file));
    EXPECT_THAT(Events(), ElementsAre("CREATE", "SURPRISE_REMOVAL", "CLEANUP", "CLOSE", "REMOVE_DEVICE"));
}

// A thread of another process waits on its request's event; the test thread,
// which drives virtual time, lets the driver's timer complete it.
TEST_F(UserProcessTest, OtherProcessThreadWakesWhenTheClockCompletesItsRequest)
{
    PEPROCESS player = NewProcess("player.exe");
    struct Context {
        std::promise<void> issued;
        DWORD waited = WAIT_FAILED;
        DWORD processId = 0;
        USERTEST_PEND_RESULT result{};
    } context;

    HANDLE thread;
    {
        platform::ProcessScope inPlayer(player);
        thread = CreateThread(
            nullptr, 0,
            [](LPVOID parameter) -> DWORD {
                auto* c = static_cast<Context*>(parameter);
                c->processId = GetCurrentProcessId();
                HANDLE file = CreateFileW(kDevicePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OVERLAPPED, nullptr);
                OVERLAPPED overlapped{};
                overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                Pend(file, &overlapped, &c->result, 10);
                c->issued.set_value();
                c->waited = WaitForSingleObject(overlapped.hEvent, INFINITE);
                CloseHandle(overlapped.hEvent);
                CloseHandle(file);
                return static_cast<DWORD>(overlapped.InternalHigh);
            },
            &context, 0, nullptr);
        ASSERT_NE(thread, nullptr);
    }
    context.issued.get_future().wait();
    const LONGLONG start = NowMs();
    Clock().AdvanceMs(10);
    EXPECT_EQ(NowMs() - start, 10);

    platform::ProcessScope inPlayer(player);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
    EXPECT_EQ(exitCode, sizeof(USERTEST_PEND_RESULT));
    EXPECT_EQ(context.waited, WAIT_OBJECT_0);
    EXPECT_EQ(context.result.Sequence, 1u);
    EXPECT_EQ(context.processId, Processes().Id(player));
    CloseHandle(thread);
}

// Low-resources runs in user mode: the nth of a process's allocations fails
// whichever kind it is, the others (and other processes') go through.
TEST_F(UserProcessTest, TheNthUserAllocationOfAProcessFailsAsOutOfMemory)
{
    enum Kind { Heap, Event, Port, Thread };
    const Kind sequence[] = {Heap, Event, Port, Thread, Heap};
    auto allocate = [](Kind kind) -> bool {
        switch (kind) {
        case Heap: {
            void* block = HeapAlloc(GetProcessHeap(), 0, 64);
            HeapFree(GetProcessHeap(), 0, block);
            return block != nullptr;
        }
        case Event: {
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            CloseHandle(event);
            return event != nullptr;
        }
        case Port: {
            HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
            CloseHandle(port);
            return port != nullptr;
        }
        case Thread: {
            HANDLE thread = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
            if (thread != nullptr) {
                WaitForSingleObject(thread, INFINITE);
                CloseHandle(thread);
            }
            return thread != nullptr;
        }
        }
        return false;
    };
    const size_t injectedBefore = platform::gateway::InjectedUserAllocationFailures();
    for (size_t n = 1; n <= std::size(sequence); ++n) {
        SCOPED_TRACE(n);
        platform::gateway::FailNthUserAllocation(app.Get(), n);
        // Another process's allocation does not count.
        {
            platform::ProcessScope inOther(NewProcess("other.exe"));
            EXPECT_TRUE(allocate(Heap));
        }
        for (size_t i = 1; i <= std::size(sequence); ++i) {
            EXPECT_EQ(allocate(sequence[i - 1]), i != n) << "allocation " << i;
        }
        EXPECT_EQ(platform::gateway::PendingUserAllocationFailure(), 0u);
    }
    platform::gateway::ClearUserAllocationFailure();
    EXPECT_EQ(platform::gateway::InjectedUserAllocationFailures() - injectedBefore, std::size(sequence));
    EXPECT_TRUE(allocate(Heap));
}

}  // namespace
}  // namespace usertest
