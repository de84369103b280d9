// The machine host with its clients in this process: a real-time machine with
// the user-mode test driver, served on a socket, and clients that reach it
// through the Win32 calls over their RemoteLink (RemoteScope), as a program
// in a process of its own does over LUMO_MACHINE.
#include "user_test_support.h"

#include <ks.h>
#include <winreg.h>

#include "gateway_remote.h"
#include "gateway_wire.h"
#include "machine_host.h"
#include "verifier.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::gateway::RemoteLink;
using platform::gateway::RemoteScope;
namespace wire = platform::wire;

// Gives a path that does not exist yet: mkdtemp makes the unique parent, and "run" below it is
// left for the host, or for a test that wants to make it with a mode of its own. Clean up by
// removing the parent, not just "run".
std::filesystem::path FreshDirectory()
{
    // It has to be a writable array, because mkdtemp puts the unique name over the X characters in
    // place.
    char pattern[] = "/tmp/lumo-host-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    return std::filesystem::path(made) / "run";
}

// The tests sleep and wait on futures by the wall clock while the machine's own waits and delays
// run, so the machine's time has to pass in real time as well.
platform::MachineOptions RealTimeTestMachine()
{
    platform::MachineOptions options = usertest::TestMachine();
    options.timeMode = platform::TimeMode::Real;
    return options;
}

class HostTest : public ::testing::Test {
protected:
    // Starts a machine with one test device and a host that serves it. The log is cleared before
    // the device is added, and the baseline is counted last, so it includes what the host itself
    // uses and no client.
    HostTest() : machine(RealTimeTestMachine())
    {
        usertest::ResetLog();
        machine.AddRootDevice({u"UserIo", {usertest::kHardwareId}, {}, u"user-mode test device"});
        directory = FreshDirectory();
        std::string error;
        host = platform::host::MachineHost::Start(machine.GetKernel(), directory, &error);
        EXPECT_TRUE(host) << error;
        baseline = platform::host::CountsOf(machine.GetKernel());
    }

    // The host stops before its directory goes. The machine is a member and is destroyed after
    // this body, so the host does not outlive the kernel it was started with.
    ~HostTest() override
    {
        host.reset();
        std::filesystem::remove_all(directory.parent_path());
    }

    // Connects one more client process under the given name. A failed connection is recorded as a
    // failure and gives a null link, so the test that uses the link would go on with nothing.
    std::unique_ptr<RemoteLink> Client(const char* name = "client")
    {
        std::string error;
        auto link = RemoteLink::Connect(host->SocketPath(), name, &error);
        EXPECT_TRUE(link) << error;
        return link;
    }

    // Opens the test device as whatever process the calling thread's RemoteScope stands for. The
    // flags are there for FILE_FLAG_OVERLAPPED, which the port and cancel tests need.
    static HANDLE OpenDevice(DWORD flags = 0)
    {
        return CreateFileW(usertest::kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
    }

    // The host's counts, once they have settled back to `expected` (the end
    // of a process runs on the host's own thread).
    bool SettlesTo(const platform::host::HostCounts& expected)
    {
        // Polls up to 400 times with 10 ms between, about 4 seconds in all. All four counts must
        // match in the same snapshot, so a leak of one kind cannot hide behind the others.
        for (int i = 0; i < 400; ++i) {
            const auto now = platform::host::CountsOf(machine.GetKernel());
            if (now.processes == expected.processes && now.handles == expected.handles &&
                now.poolAllocations == expected.poolAllocations && now.mappedViews == expected.mappedViews) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    platform::Machine machine;
    std::filesystem::path directory;
    // Declared after the machine, so it would also be destroyed before it if the destructor's
    // reset were not there.
    std::unique_ptr<platform::host::MachineHost> host;
    // A test that still has a client connected when it compares must add 1 to `processes`, as the
    // pipe and thread tests do.
    platform::host::HostCounts baseline;
};

// Takes the three ways a control request moves its data through the socket and checks each against
// what the same call gives in-process. The device's event log at the end shows that a single file
// was opened and fully closed.
TEST_F(HostTest, DeviceFilesAndControlsCrossTheSocketAsInProcess)
{
    auto link = Client("probe");
    RemoteScope remote(link.get());
    EXPECT_EQ(GetCurrentProcessId(), link->ProcessId());

    HANDLE file = OpenDevice();
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(usertest::LastRequest().process, nullptr);  // no request yet
    {
        // METHOD_BUFFERED: the echo comes back, the bytes past it stay the caller's.
        const char input[] = "carried";
        char output[16];
        // The filler shows how much was written. The input is 8 bytes with its terminator, so
        // output[8] must still be 0x5A after the echo.
        std::memset(output, 0x5A, sizeof(output));
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(file, IOCTL_USERTEST_ECHO, const_cast<char*>(input), sizeof(input), output,
                                    sizeof(output), &returned, nullptr));
        EXPECT_EQ(returned, sizeof(input));
        EXPECT_STREQ(output, "carried");
        EXPECT_EQ(static_cast<unsigned char>(output[sizeof(input)]), 0x5A);
        EXPECT_EQ(usertest::LastRequest().requestorMode, UserMode);
        // The driver must see the request as coming from the client's process, not from the host
        // that carried it, even though both run in this test program.
        EXPECT_EQ(machine.GetKernel().Processes().Id(usertest::LastRequest().process), link->ProcessId());
    }
    {
        // METHOD_NEITHER: the driver probes and writes the caller's own memory.
        ULONG value = 41;
        ULONG result = 0;
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(file, IOCTL_USERTEST_NEITHER, &value, sizeof(value), &result, sizeof(result),
                                    &returned, nullptr));
        // The driver reads 41 and writes 42 through the caller's own pointers, so a result that
        // came from a copy the driver did not write would still be 0.
        EXPECT_EQ(result, 42u);
    }
    {
        // A warning still copies back; an error reports only through the return value.
        usertest::USERTEST_COMPLETION completion{STATUS_BUFFER_OVERFLOW, 2};
        char output[8] = {};
        DWORD returned = 0;
        EXPECT_FALSE(DeviceIoControl(file, IOCTL_USERTEST_COMPLETE, &completion, sizeof(completion), output,
                                     sizeof(output), &returned, nullptr));
        // The call returns FALSE for a warning too, and the status shows up as ERROR_MORE_DATA.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
        completion = {STATUS_INVALID_DEVICE_STATE, 0};
        EXPECT_FALSE(DeviceIoControl(file, IOCTL_USERTEST_COMPLETE, &completion, sizeof(completion), nullptr, 0,
                                     &returned, nullptr));
        // A buffered request whose input pointer is missing is refused, as in-process.
        EXPECT_FALSE(DeviceIoControl(file, IOCTL_USERTEST_ECHO, nullptr, 4, output, sizeof(output), &returned,
                                     nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    }
    EXPECT_TRUE(CloseHandle(file));
    // The second close of the same handle must fail in the host's table, which shows that the
    // first one really reached it.
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The whole log is compared: the control requests above leave no entry, and the file's cleanup
    // comes before its close.
    EXPECT_EQ(usertest::Events(), (std::vector<std::string>{"CREATE", "CLEANUP", "CLOSE"}));
}

TEST_F(HostTest, EventsWaitsRegistryAndInterfacesCrossTheSocket)
{
    auto link = Client();
    RemoteScope remote(link.get());

    // An auto-reset event, initially unset. The two FALSE arguments are what the time-out just
    // below and the last check of this event rely on.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 5), static_cast<DWORD>(WAIT_TIMEOUT));
    // A waiter for ever wakes when another thread of the process sets it.
    std::future<DWORD> waiter = std::async(std::launch::async, [&] {
        // The scope applies to the thread that opens it, so a helper thread opens its own on the
        // same link to act as another thread of the same process.
        RemoteScope same(link.get());
        return WaitForSingleObject(event, INFINITE);
    });
    // Declared after `waiter`, so it is destroyed first. The future of std::async blocks in its
    // destructor until the thread ends, and a thread that waits for ever would hang a failed test;
    // the disconnect ends that wait first.
    struct Going {
        RemoteLink& link;
        ~Going() { link.Disconnect(); }
    } going{*link};
    // Gives the waiter time to be in its wait. If it is not there yet the test still holds,
    // because the event stays set until one waiter takes it.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(SetEvent(event));
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), static_cast<DWORD>(WAIT_OBJECT_0));
    // The waiter's wake consumed the signal, so the event is unset again without a ResetEvent.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // auto-reset
    EXPECT_TRUE(CloseHandle(event));

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HostTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // The value goes out and comes back as raw bytes with its type, so a mix-up of size, type or
    // byte order on the way would change what is read.
    const DWORD written = 0x12345678;
    ASSERT_EQ(RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&written), sizeof(written)),
              ERROR_SUCCESS);
    DWORD read = 0;
    DWORD size = sizeof(read);
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExW(key, u"Value", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(read, written);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    const std::vector<std::u16string> links =
        platform::gateway::InterfaceList(usertest::GUID_DEVINTERFACE_USERTEST, false, std::source_location::current());
    // The fixture added a single device, so the list has one link, and that link must lead back to
    // the device's hardware id.
    ASSERT_EQ(links.size(), 1u);
    std::vector<std::u16string> ids;
    EXPECT_EQ(platform::gateway::InterfaceHardwareIds(links[0], &ids, std::source_location::current()),
              STATUS_SUCCESS);
    EXPECT_EQ(ids, std::vector<std::u16string>{usertest::kHardwareId});
}

// Ends a client while one of its threads is in a driver request and another in an endless wait.
// Both threads must come back, and the host must close the open file and handles just as at the
// end of a process, without a CloseHandle from the client.
TEST_F(HostTest, AClientThatGoesIsAProcessThatEnded)
{
    auto link = Client();
    // Declared outside the block, so its destructor runs after `going` has disconnected the link
    // and the request has come back.
    std::future<BOOL> pending;
    {
        RemoteScope remote(link.get());
        HANDLE file = OpenDevice();
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        // One thread in a request the driver holds, another waiting for ever.
        pending = std::async(std::launch::async, [&] {
            RemoteScope same(link.get());
            // A delay of zero means that the driver holds the request until it is cancelled, so
            // nothing but the end of the client brings it back.
            usertest::USERTEST_PEND pend{0, 0};
            usertest::USERTEST_PEND_RESULT result{};
            DWORD returned = 0;
            return DeviceIoControl(file, IOCTL_USERTEST_PEND, &pend, sizeof(pend), &result, sizeof(result), &returned,
                                   nullptr);
        });
        std::future<DWORD> waiting = std::async(std::launch::async, [&] {
            RemoteScope same(link.get());
            return WaitForSingleObject(event, INFINITE);
        });
        // However the test leaves this scope, the client goes first, so that
        // the threads above come back.
        struct Going {
            RemoteLink& link;
            ~Going() { link.Disconnect(); }
        } going{*link};
        // The request is sent by another thread, so the test waits up to 2.5 seconds for the
        // driver to hold it. Disconnecting earlier would test an idle client.
        for (int i = 0; i < 500 && usertest::QueuedRequestCount() == 0; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(usertest::QueuedRequestCount(), 1u);
        EXPECT_GT(platform::host::CountsOf(machine.GetKernel()).handles, baseline.handles);

        link->Disconnect();
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(pending.get());
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        // The event was not set by anyone, so any result but a satisfied wait is right. Which
        // error it is stays open here.
        EXPECT_NE(waiting.get(), static_cast<DWORD>(WAIT_OBJECT_0));
        // Later calls fail at once.
        EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
    }
    EXPECT_TRUE(SettlesTo(baseline));
    EXPECT_EQ(usertest::QueuedRequestCount(), 0u);
    const std::vector<std::string> events = usertest::Events();
    // The first entry and the last two are fixed, and what lies between them is left open. CLEANUP
    // must come before CLOSE even though the process went without closing its file.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "CREATE");
    EXPECT_EQ(events[events.size() - 2], "CLEANUP");
    EXPECT_EQ(events.back(), "CLOSE");
}

// Heap memory of the calling client (its shared heap): what overlapped requests use.
template <typename T>
T* HeapNew()
{
    // HEAP_ZERO_MEMORY stands in for a constructor: the types used here are plain structures whose
    // zero state is their start state. The caller frees the memory with HeapFree, while a
    // RemoteScope of the same client is open.
    return static_cast<T*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(T)));
}

// Follows overlapped requests to their end through a completion port, through an event and through
// a cancel, and then lets a client thread wait on the port. The memory comes from the client's
// shared heap, because the results are written into it in place after the call has returned.
TEST_F(HostTest, OverlappedRequestsEndThroughPortsEventsAndCancelAcrossTheSocket)
{
    auto link = Client();
    {
        RemoteScope remote(link.get());
        HANDLE file = OpenDevice(FILE_FLAG_OVERLAPPED);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        // Creates the port and ties the file to it in one call. The key 7 must come back with each
        // packet of this file.
        HANDLE port = CreateIoCompletionPort(file, nullptr, 7, 0);
        ASSERT_NE(port, nullptr) << GetLastError();
        // A file takes one port for its life.
        EXPECT_EQ(CreateIoCompletionPort(file, port, 8, 0), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

        auto* pend = HeapNew<usertest::USERTEST_PEND>();
        auto* result = HeapNew<usertest::USERTEST_PEND_RESULT>();
        // One OVERLAPPED serves several requests in turn. It is cleared before each new use, and
        // only after the request before it has ended.
        auto* overlapped = HeapNew<OVERLAPPED>();
        ASSERT_TRUE(pend != nullptr && result != nullptr && overlapped != nullptr);
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED taken = nullptr;
        {
            // Pends, and its end reaches the port with the file's key and the OVERLAPPED.
            pend->DelayMs = 20;
            EXPECT_FALSE(DeviceIoControl(file, IOCTL_USERTEST_PEND, pend, sizeof(*pend), result, sizeof(*result),
                                         nullptr, overlapped));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &taken, 5000)) << GetLastError();
            EXPECT_EQ(key, 7u);
            EXPECT_EQ(taken, overlapped);
            EXPECT_EQ(bytes, sizeof(*result));
            // Internal holds the final status, 0 for success, and InternalHigh the byte count. The
            // packet and the OVERLAPPED must tell the same story.
            EXPECT_EQ(overlapped->Internal, 0u);
            EXPECT_EQ(overlapped->InternalHigh, sizeof(*result));
            EXPECT_NE(result->Sequence, 0u);  // written in place by the I/O manager's copy-back
        }
        {
            // At once with success: the buffers are written and a packet still comes.
            auto* text = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 16));
            auto* echo = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 16));
            std::strcpy(text, "overlap");
            *overlapped = {};
            // The text is 7 characters and a terminator, hence the 8 bytes sent here and the 8
            // that the packet reports below.
            DWORD returned = 0;
            EXPECT_TRUE(DeviceIoControl(file, IOCTL_USERTEST_ECHO, text, 8, echo, 16, &returned, overlapped));
            EXPECT_STREQ(echo, "overlap");
            ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &taken, 5000));
            EXPECT_EQ(taken, overlapped);
            EXPECT_EQ(bytes, 8u);
            // At once with an error: no packet.
            auto* failing = HeapNew<usertest::USERTEST_COMPLETION>();
            failing->Status = STATUS_INVALID_DEVICE_STATE;
            *overlapped = {};
            EXPECT_FALSE(DeviceIoControl(file, IOCTL_USERTEST_COMPLETE, failing, sizeof(*failing), nullptr, 0,
                                         nullptr, overlapped));
            EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            // The time-out of 0 asks whether a packet is there already. None may be, and the null
            // pointer in `taken` tells an empty port apart from a packet of a failed request.
            EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &taken, 0));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
            EXPECT_EQ(taken, nullptr);
            HeapFree(GetProcessHeap(), 0, failing);
            HeapFree(GetProcessHeap(), 0, echo);
            HeapFree(GetProcessHeap(), 0, text);
        }
        {
            // An event and GetOverlappedResult on a file without a port; CancelIoEx of that one request.
            HANDLE other = OpenDevice(FILE_FLAG_OVERLAPPED);
            ASSERT_NE(other, INVALID_HANDLE_VALUE);
            auto* second = HeapNew<OVERLAPPED>();
            // A manual-reset event: GetOverlappedResult waits on it further down, and it must
            // still read as set in the check after that. An auto-reset event could have been
            // consumed by then.
            second->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            pend->DelayMs = 0;  // held until cancelled
            EXPECT_FALSE(DeviceIoControl(other, IOCTL_USERTEST_PEND, pend, sizeof(*pend), result, sizeof(*result),
                                         nullptr, second));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            EXPECT_EQ(WaitForSingleObject(second->hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
            // This OVERLAPPED belongs to no request, so the cancel finds nothing and must leave
            // the pending request on the same file alone.
            auto* unrelated = HeapNew<OVERLAPPED>();
            EXPECT_FALSE(CancelIoEx(other, unrelated));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
            EXPECT_TRUE(CancelIoEx(other, second));
            // TRUE makes the call wait for the end of the request, since CancelIoEx merely asks
            // for it. The end then shows as an aborted operation.
            EXPECT_FALSE(GetOverlappedResult(other, second, &bytes, TRUE));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
            EXPECT_EQ(WaitForSingleObject(second->hEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
            CloseHandle(second->hEvent);
            CloseHandle(other);
            HeapFree(GetProcessHeap(), 0, unrelated);
            HeapFree(GetProcessHeap(), 0, second);
        }
        {
            // A thread of the client takes what another posts; its handle is waitable and gives its exit code.
            HANDLE thread = CreateThread(
                nullptr, 0,
                [](LPVOID parameter) -> DWORD {
                    // The lambda captures nothing, so it can serve as a thread function, and the
                    // port comes in through the parameter. Its exit code joins both posted values:
                    // key 40 and count 5 give 45, while 1 would mean that the wait failed.
                    DWORD count = 0;
                    ULONG_PTR posted = 0;
                    LPOVERLAPPED context = nullptr;
                    if (!GetQueuedCompletionStatus(static_cast<HANDLE>(parameter), &count, &posted, &context,
                                                   INFINITE)) {
                        return 1;
                    }
                    return static_cast<DWORD>(posted + count);
                },
                port, 0, nullptr);
            ASSERT_NE(thread, nullptr) << GetLastError();
            DWORD exitCode = 0;
            EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
            // The thread cannot have ended yet, as the port is empty until the post below.
            EXPECT_EQ(exitCode, static_cast<DWORD>(STILL_ACTIVE));
            EXPECT_TRUE(PostQueuedCompletionStatus(port, 5, 40, nullptr));
            EXPECT_EQ(WaitForSingleObject(thread, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
            EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
            EXPECT_EQ(exitCode, 45u);
            CloseHandle(thread);
        }
        HeapFree(GetProcessHeap(), 0, overlapped);
        HeapFree(GetProcessHeap(), 0, result);
        HeapFree(GetProcessHeap(), 0, pend);
        CloseHandle(port);
        CloseHandle(file);
    }
    link->Disconnect();
    EXPECT_TRUE(SettlesTo(baseline));
}

// Has the driver map one of its pages into the client, then checks where the view lies, that later
// driver writes show through it, and that it goes when the client goes without unmapping it.
TEST_F(HostTest, KernelMemoryMappedIntoAClientIsTheSamePagesAndGoesWithIt)
{
    ULONG64 shared = 0;
    {
        auto link = Client();
        RemoteScope remote(link.get());
        HANDLE file = OpenDevice();
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ULONG value = 0x5EED0001;
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(file, IOCTL_USERTEST_SHARE, &value, sizeof(value), &shared, sizeof(shared),
                                    &returned, nullptr));
        // The view lies in the client's window, after its heap.
        const uintptr_t room = link->Window()->Start() + link->Window()->HeapBytes();
        EXPECT_GE(shared, room);
        EXPECT_LT(shared, room + link->Window()->ViewBytes());
        // Volatile, because the page changes through the driver's own mapping, which the compiler
        // cannot see from this code.
        const auto* page = reinterpret_cast<const volatile ULONG*>(static_cast<uintptr_t>(shared));
        EXPECT_EQ(page[0], 0x5EED0001u);
        value = 0x5EED0002;
        ASSERT_TRUE(DeviceIoControl(file, IOCTL_USERTEST_SHARE, &value, sizeof(value), &shared, sizeof(shared),
                                    &returned, nullptr));
        // Element 1023 is the last ULONG of a 4096-byte page, at byte offset 4092. `page` still
        // points to the first view, so the second value must show up there without mapping anew.
        EXPECT_EQ(page[1023], 0x5EED0002u);
        // Two share requests, but a single view more than the baseline: the second request reuses
        // the view made by the first.
        EXPECT_EQ(platform::host::CountsOf(machine.GetKernel()).mappedViews, baseline.mappedViews + 1);
        // Killed with the view mapped: the view goes with the process.
        link->Disconnect();
    }
    EXPECT_TRUE(SettlesTo(baseline));
}

// The reverse of a client that goes: the host stops under a client with a wait in flight. The wait
// must come back, and later calls must fail at once rather than wait for an answer.
TEST_F(HostTest, AHostThatGoesFailsEveryCallAndHangsNone)
{
    auto link = Client();
    RemoteScope remote(link.get());
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::future<DWORD> waiting = std::async(std::launch::async, [&] {
        RemoteScope same(link.get());
        return WaitForSingleObject(event, INFINITE);
    });
    // Ends the link before the future's destructor blocks on the waiting thread, in case a check
    // fails before the host has stopped.
    struct Going {
        RemoteLink& link;
        ~Going() { link.Disconnect(); }
    } going{*link};
    std::this_thread::sleep_for(20ms);
    host->Stop();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_NE(waiting.get(), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
    std::vector<uint8_t> reply;
    // The Win32 calls above show ordinary failures. The raw call on the link shows the reason, a
    // status that stands for a host that is gone.
    EXPECT_EQ(link->Call(wire::Op::CurrentProcessId, {}, &reply), platform::gateway::kHostGone);
    EXPECT_TRUE(SettlesTo(baseline));
}

// Works without the fixture, because it needs a directory whose mode it sets itself. A directory
// others can enter must be refused, and a connection that wants to join a process must present a
// token the host gave out.
TEST(HostSocketTest, TheDirectoryMustBeClosedToOthersAndJoinsNeedTheToken)
{
    platform::Machine machine(RealTimeTestMachine());
    const std::filesystem::path directory = FreshDirectory();
    // The host finds this directory already there, with read and search rights for others, and has
    // to refuse it instead of changing the mode itself.
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    std::string error;
    EXPECT_FALSE(platform::host::MachineHost::Start(machine.GetKernel(), directory, &error));
    // The message must name the mode it wants, so that whoever starts the host can put it right.
    EXPECT_NE(error.find("0700"), std::string::npos) << error;
    ASSERT_EQ(::chmod(directory.c_str(), 0700), 0);
    auto host = platform::host::MachineHost::Start(machine.GetKernel(), directory, &error);
    ASSERT_TRUE(host) << error;
    struct stat info{};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    // The mask keeps the permission bits alone; st_mode also holds the file type.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A call connection with a token no process gave is refused.
    sockaddr_un address{};
    // Builds the connection by hand, without RemoteLink, since that class would present a token it
    // had really been given.
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, host->SocketPath().c_str());
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    wire::RequestHeader header;
    header.op = static_cast<uint16_t>(wire::Op::Join);
    header.length = wire::kTokenBytes;
    // Header and token go out in one send, as one message. The length field counts the token
    // alone, not the header.
    uint8_t request[sizeof(header) + wire::kTokenBytes] = {};
    std::memcpy(request, &header, sizeof(header));
    ASSERT_EQ(::send(socket, request, sizeof(request), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(request)));
    wire::ReplyHeader reply;
    // MSG_WAITALL makes recv wait for the whole reply header, so a header that comes in pieces is
    // not taken for a short one.
    ASSERT_EQ(::recv(socket, &reply, sizeof(reply), MSG_WAITALL), static_cast<ssize_t>(sizeof(reply)));
    EXPECT_EQ(reply.status, STATUS_ACCESS_DENIED);
    ::close(socket);
    host.reset();
    std::filesystem::remove_all(directory.parent_path());
}

// Two client processes talk over a named pipe as the ASIO driver's server
// and the panel's client do: an overlapped connect and reads that end when
// the other process acts, a close that ends a pending request before it
// returns, and a client process that goes breaking the pipe.
TEST_F(HostTest, NamedPipesJoinClientProcesses)
{
    constexpr LPCWSTR kName = u"\\\\.\\pipe\\HostTestPipe";
    auto serverLink = Client("server");
    auto clientLink = Client("panel");
    RemoteScope remote(serverLink.get());
    // Ends the server's link when the test leaves early. It is declared after the link, so the
    // link still exists at that point.
    struct Going {
        RemoteLink& link;
        ~Going() { link.Disconnect(); }
    } serverGoing{*serverLink};

    // What the other process does, on a thread of its own in that process.
    auto inClient = [&](auto body) {
        return std::async(std::launch::async, [&, body] {
            RemoteScope other(clientLink.get());
            return body();
        });
    };
    auto ended = [](OVERLAPPED& overlapped) {
        // Reads the status the way a Win32 program may poll it, without a wait. The acquire load
        // goes with the host's writing of the result from another thread.
        return __atomic_load_n(&overlapped.Internal, __ATOMIC_ACQUIRE) != STATUS_PENDING;
    };

    // There is no such pipe yet, so the wait must fail although it was given 10 ms.
    EXPECT_FALSE(inClient([&] { return WaitNamedPipeW(kName, 10); }).get());
    // One instance at most, and buffers of 512 bytes each way. The single instance matters later,
    // when the same name is created again.
    HANDLE pipe = CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512,
                                   512, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    // FALSE with ERROR_IO_PENDING is the normal answer here: nobody has connected, so the request
    // goes on and the event tells its end.
    EXPECT_FALSE(ConnectNamedPipe(pipe, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(event, 20), static_cast<DWORD>(WAIT_TIMEOUT));

    // The client connects and writes; the connect ends in the server's process.
    HANDLE clientEnd = inClient([&] {
        EXPECT_TRUE(WaitNamedPipeW(kName, 1000));
        return CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }).get();
    ASSERT_NE(clientEnd, INVALID_HANDLE_VALUE);
    ASSERT_EQ(WaitForSingleObject(event, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD transferred = 0;
    // The last argument is FALSE, so this does not wait. The event has been seen set, and the
    // result must be there already.
    EXPECT_TRUE(GetOverlappedResult(pipe, &overlapped, &transferred, FALSE));
    ULONG clientId = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(pipe, &clientId));
    // The id is that of the client process on the other end, not of the host that opened the pipe
    // on its behalf.
    EXPECT_EQ(clientId, clientLink->ProcessId());

    // A read that waits for the client's write gets its bytes through the OVERLAPPED.
    char buffer[16] = {};
    // Structure and event are both reset before each new request. A set event left over from the
    // last one would let the next wait pass before anything had happened.
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    ResetEvent(event);
    EXPECT_FALSE(ReadFile(pipe, buffer, sizeof(buffer), nullptr, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(inClient([&] {
        DWORD written = 0;
        // Seven characters and the terminator make 8 bytes, fewer than the 16 the read asked for.
        // On a byte pipe the read ends with what has arrived.
        return WriteFile(clientEnd, "sr48000", 8, &written, nullptr) && written == 8;
    }).get());
    ASSERT_EQ(WaitForSingleObject(event, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(GetOverlappedResult(pipe, &overlapped, &transferred, FALSE));
    EXPECT_EQ(transferred, 8u);
    EXPECT_STREQ(buffer, "sr48000");

    // The other way, synchronously, and data read at once.
    DWORD written = 0;
    // The server's end was opened overlapped, yet this write passes no OVERLAPPED and reports its
    // 3 bytes, terminator included, when it returns.
    EXPECT_TRUE(WriteFile(pipe, "ok", 3, &written, nullptr));
    char answer[8] = {};
    EXPECT_TRUE(inClient([&] {
        DWORD read = 0;
        return ReadFile(clientEnd, answer, sizeof(answer), &read, nullptr) && read == 3;
    }).get());
    EXPECT_STREQ(answer, "ok");

    // The client's close breaks the server's pending read.
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    ResetEvent(event);
    EXPECT_FALSE(ReadFile(pipe, buffer, sizeof(buffer), nullptr, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(inClient([&] { return CloseHandle(clientEnd); }).get());
    ASSERT_EQ(WaitForSingleObject(event, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(GetOverlappedResult(pipe, &overlapped, &transferred, FALSE));
    // The read was pending when the other end closed. It must end with a broken pipe, not stay
    // pending and not look like a read of zero bytes.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));

    // Listening again; closing the instance ends the pending connect before CloseHandle returns.
    EXPECT_TRUE(DisconnectNamedPipe(pipe));
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    ResetEvent(event);
    EXPECT_FALSE(ConnectNamedPipe(pipe, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(CloseHandle(pipe));
    // There is no wait between the close and this check, and that is the point: the status must be
    // final by the time CloseHandle returns, since a program may free the OVERLAPPED right after.
    EXPECT_TRUE(ended(overlapped));
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(GetOverlappedResult(pipe, &overlapped, &transferred, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    // A client process that goes while connected breaks the pipe for the server.
    pipe = CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512, 512,
                            0, nullptr);
    // The name allowed one instance, so this creation also shows that the closed instance is
    // really gone.
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // The client's handle is not kept, and nobody closes it. The end of the process below is then
    // the one thing that can break the pipe.
    EXPECT_NE(inClient([&] {
        return CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }).get(), INVALID_HANDLE_VALUE);
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    ResetEvent(event);
    EXPECT_FALSE(ReadFile(pipe, buffer, sizeof(buffer), nullptr, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    clientLink->Disconnect();
    ASSERT_EQ(WaitForSingleObject(event, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(GetOverlappedResult(pipe, &overlapped, &transferred, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_TRUE(CloseHandle(pipe));
    EXPECT_TRUE(CloseHandle(event));
    clientLink.reset();
    // The server's process is still connected, which accounts for the one process above the
    // baseline. Handles, pool and views must be back where they were.
    EXPECT_TRUE(SettlesTo({baseline.processes + 1, baseline.handles, baseline.poolAllocations, baseline.mappedViews}));
}

// A client process's threads run in the client, join its process's calls to
// the host and are waited for through their handles.
TEST_F(HostTest, ThreadsOfAClientProcessRunThereAndAreWaitedFor)
{
    auto link = Client();
    RemoteScope remote(link.get());
    std::atomic<bool> release{false};
    std::atomic<ULONG> seenProcess{0};
    // A thread function cannot capture, so both flags reach it as a pair of pointers. It records
    // which process it runs in, then stays until it is released and returns 7.
    auto body = [](LPVOID parameter) -> DWORD {
        auto* flags = static_cast<std::pair<std::atomic<bool>*, std::atomic<ULONG>*>*>(parameter);
        flags->second->store(GetCurrentProcessId());
        while (!flags->first->load()) {
            Sleep(1);
        }
        return 7;
    };
    // The thread uses this pair and both atomics until it ends, so they live in the test's own
    // scope and outlast both runs.
    std::pair<std::atomic<bool>*, std::atomic<ULONG>*> flags{&release, &seenProcess};
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, body, &flags, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    // The thread is held by `release`, so the handle must not read as signalled yet. After the
    // release the same handle wakes the wait.
    EXPECT_EQ(WaitForSingleObject(thread, 10), static_cast<DWORD>(WAIT_TIMEOUT));
    release = true;
    EXPECT_EQ(WaitForSingleObject(thread, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    // The thread opened no RemoteScope of its own, yet it must see the client's process id:
    // CreateThread makes it a thread of the client.
    EXPECT_EQ(seenProcess.load(), link->ProcessId());
    EXPECT_TRUE(CloseHandle(thread));
    // The exit code could be read through the handle while it was open. Once the handle is closed
    // the call must fail, ended thread or not.
    EXPECT_FALSE(GetExitCodeThread(thread, &code));

    // A handle closed while its thread runs goes in the host once the thread has ended.
    release = false;
    thread = CreateThread(nullptr, 0, body, &flags, 0, &id);
    ASSERT_NE(thread, nullptr);
    // The close comes while the thread still runs. It must succeed at once and not end the thread,
    // which is released on the next line.
    EXPECT_TRUE(CloseHandle(thread));
    release = true;
    EXPECT_TRUE(SettlesTo({baseline.processes + 1, baseline.handles, baseline.poolAllocations, baseline.mappedViews}));
}

// A client process finds the others by their executable names.
TEST_F(HostTest, TheProcessListShowsClientProcessesByName)
{
    // One name has its extension and the other does not. The list must show both with ".exe", so
    // the host adds it where it is missing.
    auto panel = Client("Lumo_i2_Control.exe");
    auto updater = Client("lumo_updater");
    RemoteScope remote(panel.get());
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    std::map<std::u16string, DWORD> seen;
    PROCESSENTRY32W entry{};
    // The Win32 functions want the size filled in before the first call, and the same entry is
    // then used for each step.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        seen[entry.szExeFile] = entry.th32ProcessID;
    }
    // The loop ends on any FALSE. This error tells the normal end of the list from a failure
    // halfway.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(CloseHandle(snapshot));
    EXPECT_EQ(seen[u"Lumo_i2_Control.exe"], panel->ProcessId());
    EXPECT_EQ(seen[u"lumo_updater.exe"], updater->ProcessId());
    // Once a process has ended it is no longer listed.
    updater.reset();
    // The host finishes an ended process on a thread of its own, so the list is read again for up
    // to 2 seconds. Each round takes a new snapshot, since an old one does not change.
    for (int i = 0; i < 400 && seen.contains(u"lumo_updater.exe"); ++i) {
        std::this_thread::sleep_for(5ms);
        seen.clear();
        snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            seen[entry.szExeFile] = entry.th32ProcessID;
        }
        CloseHandle(snapshot);
    }
    EXPECT_FALSE(seen.contains(u"lumo_updater.exe"));
    EXPECT_TRUE(seen.contains(u"Lumo_i2_Control.exe"));
}

// A client starts a program by executable name: the host runs the Linux
// program its table has for the name, in a process the client holds at once
// (listed by the name while it runs, waitable), and Linux's exit code reaches
// the client. A program that is no client of the host (the shell here) ends
// its process when it is reaped. A name without a program, or whose program
// is not on disk, starts nothing.
TEST_F(HostTest, ProgramsStartByExecutableNameAndTheirExitCodeReachesTheStarter)
{
    // Two entries in the host's table: one for a program that is there and one for a file that is
    // not. The names are looked up without their directory and without regard to case, as the
    // command lines below show.
    host->Programs().Add("Lumo_Shell.exe", "/bin/sh");
    host->Programs().Add("Lumo_Gone.exe", directory / "no-such-program");
    auto link = Client("starter");
    RemoteScope remote(link.get());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION information{};

    // Three ways to find nothing: an entry whose file is missing, a name with no entry, and a name
    // that merely begins with a known one. The last shows that the whole file name has to match.
    for (const char16_t* missing : {u"\"C:\\Lumo\\Lumo_Gone.exe\" /init", u"Nothing.exe", u"C:\\Lumo_Shell.exe.txt"}) {
        // CreateProcessW takes a writable command line, so each literal is copied into a string
        // first.
        std::u16string line = missing;
        EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                    &information));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    // ShellExecuteW reports errors through its return value, where results up to 32 are failures.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(ShellExecuteW(nullptr, nullptr, u"C:\\Lumo_Gone.exe", u"", nullptr, 1)),
              static_cast<ULONG_PTR>(SE_ERR_FNF));

    // The shell waits for a file to appear, then ends with 300, of which
    // Linux keeps 8 bits (44).
    const std::filesystem::path go = directory / "go";
    // The path has spaces and is therefore quoted, and its case differs from the table's. The
    // script that follows in a second pair of quotes must reach the shell as one argument.
    std::u16string line = u"\"C:\\Program Files\\Lumo\\LUMO_shell.exe\" -c \"while [ ! -e '";
    // Widens the path one byte at a time, which is right for the plain ASCII names that
    // FreshDirectory gives.
    for (char c : go.string()) {
        line += static_cast<char16_t>(c);
    }
    // The script polls for the file and then exits with 300. Linux keeps the low 8 bits, and 300 -
    // 256 = 44 is the code expected further down.
    line += u"' ]; do sleep 0.01; done; exit 300\"";
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &information));
    EXPECT_NE(information.dwProcessId, link->ProcessId());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(information.hProcess, &code));
    // The file is not there yet, so the program must still be running, and the next wait with a
    // time of 0 must say so too.
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(information.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    bool listed = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == information.dwProcessId) {
            listed = true;
            // The list shows the name as the table has it, not as the command line spelled it.
            EXPECT_EQ(std::u16string(entry.szExeFile), u"Lumo_Shell.exe");
            EXPECT_EQ(entry.th32ParentProcessID, link->ProcessId());
        }
    }
    EXPECT_TRUE(listed);
    CloseHandle(snapshot);

    { std::ofstream{go}; }
    // The file now exists, so the script leaves its loop. The long limit leaves room for a slow
    // machine and does not slow a normal run.
    ASSERT_EQ(WaitForSingleObject(information.hProcess, 20000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(information.hProcess, &code));
    EXPECT_EQ(code, 44u);
    EXPECT_TRUE(CloseHandle(information.hProcess));
    // A handle that is no process's is refused.
    EXPECT_FALSE(GetExitCodeProcess(reinterpret_cast<HANDLE>(0x7FF0), &code));

    // The shell keeps no handle; the program still runs and is reaped.
    const auto before = reinterpret_cast<ULONG_PTR>(
        ShellExecuteW(nullptr, u"open", u"C:\\Lumo\\Lumo_Shell.exe", u"-c \"exit 0\"", nullptr, 1));
    // A result above 32 is success by ShellExecute's convention. It is not a handle, so there is
    // nothing here to close.
    EXPECT_GT(before, 32u);
    // The starter goes without waiting for its program. The counts can return to the baseline only
    // if the host also ends the process of the program once it is reaped.
    link.reset();
    EXPECT_TRUE(SettlesTo(baseline));
}

// Checks the splitting on its own, with no machine or host. The program name at the front is
// dropped from the result, and the arguments come out as UTF-8.
TEST(HostProgramArgumentsTest, CommandLinesPartAsWindowsProgramsPartThem)
{
    struct Case {
        const char16_t* commandLine;
        std::vector<std::string> arguments;
    };
    // The backslash cases turn on what follows the run: before a quote each pair gives one
    // backslash, and an odd one left over makes the quote a plain character. The literals here are
    // escaped once more for C++, so the text a\"b is written with three backslashes.
    const Case cases[] = {
        {u"", {}},
        {u"Tool.exe", {}},
        {u"\"C:\\Program Files\\Tool.exe\" /shutdown", {"/shutdown"}},
        {u"C:\\Tool.exe  /a\t/b ", {"/a", "/b"}},
        {u"\"C:\\Tools\\\"x /a", {"/a"}},  // the image's quotes hold backslashes as they are
        {u"t \"two words\" three", {"two words", "three"}},
        {u"t a\\\"b", {"a\"b"}},          // 2n+1 backslashes: n and a quote
        {u"t \"a\\\\\" b", {"a\\", "b"}},  // 2n: n, and the quote closes
        {u"t a\\b c\\\\", {"a\\b", "c\\\\"}},  // not before a quote: as they are
        {u"t \"a\"\"b\"", {"a\"b"}},         // "" inside quotes
        {u"t \"unclosed arg", {"unclosed arg"}},
        {u"t \"\"", {""}},
        {u"t \u00e9\u20ac", {"\xc3\xa9\xe2\x82\xac"}},
        {u"t \xd800x", {"\xef\xbf\xbdx"}},  // a lone surrogate
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The index in the message finds the failing row, as several of the command lines are hard
        // to tell apart when printed.
        EXPECT_EQ(platform::host::ProgramArguments(cases[i].commandLine), cases[i].arguments) << "case " << i;
    }
}

// A client process's device-change and power subscriptions hear what the
// machine does, on a thread of that process, until they end.
TEST_F(HostTest, DeviceAndPowerNoticesReachClientProcesses)
{
    auto link = Client("panel");
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> heard;
    // Called from the subscriptions' threads. It marks a call that did not run in the client's
    // process, so such a call fails the comparison of the texts below.
    auto hear = [&](std::string what) {
        // The callback runs in the client's process: its calls go to the host.
        what += GetCurrentProcessId() == link->ProcessId() ? "" : " (outside the process)";
        std::lock_guard guard(lock);
        heard.push_back(std::move(what));
        changed.notify_all();
    };
    // Waits until at least `count` notices have come in total, not `count` new ones. After 10
    // seconds it gives up and returns false.
    auto heardCount = [&](size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, [&] { return heard.size() >= count; });
    };
    // The link of the device added below. The fixture's own device has the same class and hardware
    // id, so the text "other" would show a notice for the wrong one.
    const std::u16string second = u"\\??\\ROOT#USERIO#0001#{3e1f8b52-7c4d-4a96-b0e3-5d2a9c8f1b67}";
    {
        RemoteScope remote(link.get());
        // Both subscriptions live in this block. Their end at its closing brace is what the quiet
        // check after it depends on.
        platform::gateway::InterfaceNotifications interfaces(
            usertest::GUID_DEVINTERFACE_USERTEST, [&](const platform::gateway::InterfaceNotice& notice) {
                hear((notice.arrival ? "arrival " : "removal ") +
                     std::string(notice.symbolicLink == second ? "second" : "other"));
            });
        platform::gateway::PowerNotifications power([&](bool resumed) { hear(resumed ? "resume" : "sleep"); });

        platform::DeviceNode* node = machine.AddRootDevice({u"UserIo", {usertest::kHardwareId}, {}, u"second"});
        ASSERT_NE(node, nullptr);
        // Each step is heard before the next one starts. That fixes the order across two separate
        // subscriptions, which the final comparison needs.
        ASSERT_TRUE(heardCount(1));
        machine.UnplugRootDevice(*node);
        ASSERT_TRUE(heardCount(2));
        ASSERT_EQ(machine.Sleep(), STATUS_SUCCESS);
        ASSERT_TRUE(heardCount(3));
        ASSERT_EQ(machine.Resume(), STATUS_SUCCESS);
        ASSERT_TRUE(heardCount(4));
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"arrival second", "removal second", "sleep", "resume"}));
    // Ended: nothing more comes.
    platform::DeviceNode* node = machine.AddRootDevice({u"UserIo", {usertest::kHardwareId}, {}, u"again"});
    ASSERT_NE(node, nullptr);
    machine.UnplugRootDevice(*node);
    // A notice that should not come cannot be waited for, so the test gives it 50 ms to show up
    // and then counts again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(heard.size(), 4u);
    link.reset();
    EXPECT_TRUE(SettlesTo(baseline));
}

// Malformed requests, seeded: each gets an error for itself alone. Bodies are
// either random bytes or a well-formed request with some of its bytes changed,
// cut short or lengthened; handles are the process's own, another process's,
// or any value. Waits keep a finite time-out and no request is one the test
// driver holds for ever, so that nothing here may rightly block.
class Fuzzer {
public:
    // The seed decides the stream of draws, and the handles are real ones of the process under
    // test. The list must not be empty, as AnyHandle picks from it by index.
    Fuzzer(uint32_t seed, std::vector<HANDLE> handles) : m_random(seed), m_handles(std::move(handles)) {}

    // Builds one message: it picks an operation, writes a well-formed body for it and then damages
    // that body in one of four ways. Half of the work is in WellFormed, because bodies of pure
    // noise would mostly fail at the first field and not reach the checks behind it.
    void Next(uint16_t* op, std::vector<uint8_t>* body)
    {
        // Every operation, some that do not exist, and never a connection's first ones.
        static constexpr uint16_t kOps[] = {10, 11, 12, 13, 14, 16, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                            30, 31, 0, 3, 9, 15 + 100, 0xFFFF,
                                            // named pipes
                                            100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110,
                                            // notices
                                            120, 121, 122, 123,
                                            // kernel streaming
                                            140, 141,
                                            // the process list, program start
                                            160, 161, 162, 163, 164,
                                            // the shared memory
                                            199, 200, 201, 202, 203, 204, 205, 206};
        *op = kOps[Below(std::size(kOps))];
        // For numbers that are no operation, WellFormed falls to its default and gives a few
        // random bytes.
        wire::Writer well = WellFormed(static_cast<wire::Op>(*op));
        *body = std::move(well.Data());
        const auto kind = Below(4);
        // A wait keeps its finite time-out: only cut short or lengthened.
        const bool waits = *op == static_cast<uint16_t>(wire::Op::Wait) ||
                           *op == static_cast<uint16_t>(wire::SharedOp::RemovePacket);
        // Kind 0 replaces the body with up to 63 random bytes, 1 cuts it to a shorter one, 2 adds
        // 1 to 8 bytes, and the rest changes 1 to 3 bytes in place. For a wait, kinds 0 and 3
        // change nothing, so its time-out cannot turn into an endless one.
        if (kind == 0 && !waits) {
            body->resize(Below(64));
            for (auto& byte : *body) {
                byte = static_cast<uint8_t>(m_random());
            }
        } else if (kind == 1 && !body->empty()) {
            // Below gives a length under the present size, so at least one byte is lost. An empty
            // body is left as it is.
            body->resize(Below(body->size()));
        } else if (kind == 2) {
            for (size_t i = Below(8) + 1; i > 0; --i) {
                body->push_back(static_cast<uint8_t>(m_random()));
            }
        } else if (!body->empty() && !waits) {
            for (size_t i = Below(3) + 1; i > 0; --i) {
                (*body)[Below(body->size())] = static_cast<uint8_t>(m_random());
            }
        }
    }

    // A number from 0 to n - 1. For n = 0 it gives 0 instead of dividing by zero, so callers that
    // index with it must see to it that there is an element.
    size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(m_random() % n); }

    // The fuzzed process's own memory, which pointers in requests may name.
    void SetUserMemory(uint8_t* block, size_t size)
    {
        // Must be called before Next makes requests with pointers. Until then the base is null and
        // the size 0, so the pointers would lie at or near null.
        m_userMemory = block;
        m_userMemorySize = size;
    }

private:
    // NULL, the process's memory (or running past its end, or just before
    // it), the host's own memory, or any value.
    uint64_t AnyPointer()
    {
        // Static, so its address stays valid after the call. It is memory of this program and not
        // of the fuzzed process, and a request that names it has to be refused.
        static uint8_t hostMemory[64];
        switch (Below(6)) {
        case 0:
            return 0;
        case 1:
        case 2:
            // Half of these pointers are rounded down to a multiple of 8, the others stay as
            // drawn: Below(2) * 7 is 0 or 7, and clearing the low three bits turns an address
            // ending in 0x5 into one ending in 0x0. Unaligned status blocks get their turn this
            // way.
            return reinterpret_cast<uintptr_t>(m_userMemory + Below(m_userMemorySize)) & ~uint64_t{Below(2) * 7};
        case 3:
            // Starts 8 bytes before the block, so a range of more than 8 bytes would begin outside
            // and run into the process's memory.
            return reinterpret_cast<uintptr_t>(m_userMemory) - 8;
        case 4:
            return reinterpret_cast<uintptr_t>(hostMemory);
        default:
            return static_cast<uint64_t>(m_random()) << 32 | m_random();
        }
    }

    HANDLE AnyHandle()
    {
        switch (Below(4)) {
        case 0:
            // One draw in four is a handle that works, so that requests get past the handle check
            // and into the code behind it.
            return m_handles[Below(m_handles.size())];
        case 1:
            // Small multiples of 4, from 0 to 252, the look of real handle values. Some may hit a
            // handle that exists, others a slot that is empty.
            return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(Below(64) * 4));
        case 2:
            return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(m_random()) << 32 | m_random());
        default:
            return INVALID_HANDLE_VALUE;
        }
    }

    ULONG AnyCode()
    {
        // The pending request is left out on purpose: the driver could hold it with no one to
        // cancel it, and the message loop would stop there.
        static constexpr ULONG kCodes[] = {IOCTL_USERTEST_ECHO, IOCTL_USERTEST_NEITHER, IOCTL_USERTEST_COMPLETE,
                                           IOCTL_USERTEST_WRITE_ECHO};
        // Setting the low two bits makes any code a METHOD_NEITHER one, where the driver gets the
        // caller's pointers as they are: 0x1000 becomes 0x1003.
        return Below(3) == 0 ? static_cast<ULONG>(m_random()) | 3u  // any code, METHOD_NEITHER's bits
                             : kCodes[Below(std::size(kCodes))];
    }

    std::u16string AnyString()
    {
        // Up to 39 units, each a capital letter or, one time in three, any 16-bit value, so that
        // zeros and lone surrogates occur too.
        std::u16string text(Below(40), u'A');
        for (auto& c : text) {
            c = static_cast<char16_t>(Below(3) == 0 ? m_random() : u'A' + Below(26));
        }
        if (Below(3) == 0) {
            text = usertest::kDevicePath;
            text[1] = u'?';  // the NT form
        }
        return text;
    }

    wire::Writer SharedWellFormed(wire::SharedOp op)
    {
        wire::Writer body;
        switch (op) {
        case wire::SharedOp::DeviceControl:
            body.Handle(AnyHandle());
            body.U32(AnyCode());
            body.U64(AnyPointer());
            // The lengths are small two times out of three and otherwise any 32-bit value, which
            // tests that the end of a range is computed without wrapping round.
            body.U32(static_cast<uint32_t>(Below(3) == 0 ? m_random() : Below(64)));
            body.U64(AnyPointer());
            body.U32(static_cast<uint32_t>(Below(3) == 0 ? m_random() : Below(64)));
            // Half of the requests have no status block and half no event, so the synchronous and
            // the overlapped paths both get their share.
            body.U64(Below(2) == 0 ? 0 : AnyPointer());
            body.Handle(Below(2) == 0 ? nullptr : AnyHandle());
            body.U64(AnyPointer());
            break;
        case wire::SharedOp::CancelRequest:
            body.Handle(AnyHandle());
            body.U8(static_cast<uint8_t>(Below(3)));
            body.U64(AnyPointer());
            break;
        case wire::SharedOp::AssociatePort:
            body.Handle(AnyHandle());
            body.Handle(AnyHandle());
            body.U64(m_random());
            break;
        case wire::SharedOp::RemovePacket:
            body.Handle(AnyHandle());
            // The flag says that a time-out follows, and the value is 0 or 1. Next leaves these
            // fields alone, so taking from an empty port comes back.
            body.U8(1);
            body.U32(static_cast<uint32_t>(Below(2)));
            break;
        case wire::SharedOp::PostPacket:
            body.Handle(AnyHandle());
            body.U64(m_random());
            body.U64(AnyPointer());
            body.U32(m_random());
            body.U64(m_random());
            break;
        default:
            break;
        }
        return body;
    }

    wire::Writer WellFormed(wire::Op op)
    {
        // The operations on shared memory have the higher numbers, from SharedOp::DeviceControl
        // up, and an enumeration of their own. Numbers above them that mean nothing go the same
        // way and end in that function's default, an empty body.
        if (static_cast<uint16_t>(op) >= static_cast<uint16_t>(wire::SharedOp::DeviceControl)) {
            return SharedWellFormed(static_cast<wire::SharedOp>(op));
        }
        wire::Writer body;
        switch (op) {
        case wire::Op::OpenDevice:
            body.String16(AnyString());
            body.U32(static_cast<uint32_t>(m_random()));
            body.U32(static_cast<uint32_t>(Below(8)));
            body.U32(static_cast<uint32_t>(Below(6)));
            body.U8(static_cast<uint8_t>(Below(3)));
            break;
        case wire::Op::OpenRelated:
            body.Handle(AnyHandle());
            body.String16(AnyString());
            body.U32(static_cast<uint32_t>(m_random()));
            body.U32(0);
            body.U32(1);
            body.U8(0);
            break;
        case wire::Op::DeviceControl: {
            body.Handle(AnyHandle());
            const ULONG code = AnyCode();
            body.U32(code);
            const uint8_t flags = static_cast<uint8_t>(Below(16));
            body.U8(flags);
            // The length claimed and the bytes sent are separate: a claim can be any 32-bit value
            // while at most 32 bytes follow. The host has to check the claim and not trust it for
            // an allocation or a copy.
            const uint32_t inputLength = static_cast<uint32_t>(Below(3) == 0 ? m_random() : Below(32));
            body.U32(inputLength);
            std::vector<uint8_t> input(std::min<uint32_t>(inputLength, 32));
            body.Bytes(input);
            const uint32_t outputLength = static_cast<uint32_t>(Below(3) == 0 ? m_random() : Below(32));
            body.U32(outputLength);
            // The bytes of the output buffer belong in the body only if the flag announces them.
            // Without this test the fields would not line up, and each such request would fail in
            // parsing.
            if ((flags & wire::kOutputContent) != 0) {
                body.Bytes(std::vector<uint8_t>(std::min<uint32_t>(outputLength, 32)));
            }
            break;
        }
        case wire::Op::CancelRequests:
            body.Handle(AnyHandle());
            body.U8(static_cast<uint8_t>(Below(3)));
            break;
        case wire::Op::Close:
        case wire::Op::SetEvent:
        case wire::Op::DeleteKey:
            body.Handle(AnyHandle());
            break;
        case wire::Op::Wait: {
            // From 0 to 69 handles, so that empty lists occur as well as lists beyond the 64
            // objects a Win32 wait takes.
            const uint32_t count = static_cast<uint32_t>(Below(70));
            body.U32(count);
            for (uint32_t i = 0; i < std::min<uint32_t>(count, 70); ++i) {
                body.Handle(AnyHandle());
            }
            body.U8(static_cast<uint8_t>(Below(2)));
            body.U8(1);
            // A time-out of 0 or 1, after the flag that says there is one. This is what keeps the
            // loop moving when the handles are valid and unset.
            body.U32(static_cast<uint32_t>(Below(2)));
            break;
        }
        case wire::Op::InterfaceList:
            body.Guid(Below(2) == 0 ? usertest::GUID_DEVINTERFACE_USERTEST : GUID{});
            body.U8(static_cast<uint8_t>(Below(3)));
            break;
        case wire::Op::InterfaceString:
            body.String16(AnyString());
            body.Guid(usertest::GUID_DEVINTERFACE_USERTEST);
            body.String16(u"FriendlyName");
            break;
        case wire::Op::HardwareIds:
            body.String16(AnyString());
            break;
        case wire::Op::OpenKey:
            body.Handle(Below(2) == 0 ? nullptr : AnyHandle());
            // Half of the names are a path that can be opened or created, the other half arbitrary
            // text, so both outcomes are reached.
            body.String16(Below(2) == 0 ? std::u16string(u"\\Registry\\Machine\\SOFTWARE\\Fuzz") : AnyString());
            body.U32(static_cast<uint32_t>(m_random()));
            body.U8(static_cast<uint8_t>(Below(3)));
            break;
        case wire::Op::QueryValue:
        case wire::Op::DeleteValue:
            body.Handle(AnyHandle());
            body.String16(AnyString());
            break;
        case wire::Op::SetValue:
            // Skip
            body.Handle(AnyHandle());
            body.String16(AnyString());
            body.U32(static_cast<uint32_t>(Below(12)));
            body.Bytes(std::vector<uint8_t>(Below(16)));
            break;
        case wire::Op::EnumerateKey:
            body.Handle(AnyHandle());
            body.U32(static_cast<uint32_t>(m_random()));
            break;
        case wire::Op::DebugOutput:
            body.String8("fuzz");
            break;
        // Pipe names here never make a pipe: a pipe end of the fuzzed process
        // could take a connect or read that rightly waits for ever.
        case wire::Op::PipeCreate:
            body.String16(AnyString());
            // The flag byte goes up to 39, which takes in combinations of low bits as well as
            // values with higher ones.
            body.U8(static_cast<uint8_t>(Below(40)));
            body.U32(static_cast<uint32_t>(Below(300)));
            body.U32(static_cast<uint32_t>(m_random()));
            body.U32(static_cast<uint32_t>(m_random()));
            body.U32(static_cast<uint32_t>(Below(100)));
            break;
        case wire::Op::PipeOpen:
            // The fixed name has the form of a pipe name, though no pipe of that name is made
            // here. It gets past the check of the name and fails at the look-up.
            body.String16(Below(2) == 0 ? std::u16string(u"\\??\\pipe\\fuzz") : AnyString());
            body.U32(static_cast<uint32_t>(m_random()));
            body.U8(static_cast<uint8_t>(Below(3)));
            break;
        case wire::Op::PipeIsName:
            body.String16(Below(2) == 0 ? std::u16string(u"\\??\\pipe\\fuzz") : AnyString());
            break;
        case wire::Op::PipeConnect:
        case wire::Op::PipeDisconnect:
        case wire::Op::PipeClientProcessId:
            body.Handle(AnyHandle());
            if (op == wire::Op::PipeConnect) {
                body.U8(static_cast<uint8_t>(Below(3)));
            }
            break;
        case wire::Op::PipeRead:
            body.Handle(AnyHandle());
            // A length above kMaxIoBuffer must be refused before memory is taken for it. A third
            // of the draws are arbitrary and most of those lie far above a small limit.
            body.U32(static_cast<uint32_t>(Below(3) == 0 ? m_random() : Below(64)));
            body.U8(static_cast<uint8_t>(Below(3)));
            break;
        case wire::Op::PipeWrite:
            body.Handle(AnyHandle());
            body.Bytes(std::vector<uint8_t>(Below(64)));
            body.U8(static_cast<uint8_t>(Below(3)));
            break;
        case wire::Op::PipeWait:
            body.String16(Below(2) == 0 ? std::u16string(u"\\??\\pipe\\fuzz") : AnyString());
            // A wait for a pipe always states a time-out, 0 or 1, so that a name without a pipe
            // does not hold the loop.
            body.U8(1);
            body.U32(static_cast<uint32_t>(Below(2)));
            break;
        case wire::Op::StreamControl: {
            body.Handle(AnyHandle());
            static constexpr ULONG kStreamCodes[] = {IOCTL_KS_READ_STREAM, IOCTL_KS_WRITE_STREAM};
            body.U32(Below(4) == 0 ? static_cast<ULONG>(m_random()) : kStreamCodes[Below(2)]);
            // One count in five is arbitrary, but at most four frames are written. The host must
            // refuse a count that is too large before it sizes anything by it.
            const uint32_t count = static_cast<uint32_t>(Below(5) == 0 ? m_random() : Below(4));
            body.U32(count);
            for (uint32_t i = 0; i < std::min<uint32_t>(count, 4); ++i) {
                // Seven headers in eight have the one fixed size, the others any size from 0 to
                // 79. The second kind must fail the size check before the header is copied.
                std::vector<uint8_t> header(Below(8) == 0 ? Below(80) : 56);
                for (auto& byte : header) {
                    byte = static_cast<uint8_t>(Below(2) == 0 ? 0 : m_random());
                }
                body.Bytes(header);
                const uint32_t extent = static_cast<uint32_t>(Below(6) == 0 ? m_random() : Below(128));
                body.U32(extent);
                // The data is at most 129 bytes and no longer than the extent, so write requests
                // can pass. For a read, any data at all makes the request malformed.
                body.Bytes(std::vector<uint8_t>(std::min<uint32_t>(extent, Below(130))));
            }
            break;
        }
        case wire::Op::SnapshotProcess:
            body.Handle(AnyHandle());
            body.U8(static_cast<uint8_t>(Below(3)));
            break;
        case wire::Op::StartProgram: {
            // Names with no program and one whose program is not on disk:
            // nothing here may start a program.
            static constexpr const char16_t* kPaths[] = {u"C:\\Lumo\\Fuzz_Missing.exe", u"fuzz_missing.EXE",
                                                          u"C:\\Nothing.exe", u"", u"\\"};
            body.String16(kPaths[Below(std::size(kPaths))]);
            std::u16string line;
            // The characters on which the splitting of a command line turns: quotes, backslashes,
            // a space and a tab, with a zero and both halves of a surrogate pair for the
            // conversion to UTF-8.
            static constexpr char16_t kUnits[] = {u'"', u'\\', u' ', u'a', u'\t', 0, 0xD800, 0xDC00};
            for (size_t i = Below(40); i > 0; --i) {
                line += kUnits[Below(std::size(kUnits))];
            }
            body.String16(line);
            body.U8(static_cast<uint8_t>(Below(3)));
            break;
        }
        case wire::Op::ProcessExitCode:
            body.Handle(AnyHandle());
            break;
        case wire::Op::NoticeSubscribe:
            body.U8(static_cast<uint8_t>(Below(3)));
            body.Guid(Below(2) == 0 ? usertest::GUID_DEVINTERFACE_USERTEST : GUID{});
            break;
        case wire::Op::NoticeNext:
        case wire::Op::NoticeCancel:
        case wire::Op::PipeAwait:
            // Half of the ids are 0 to 3 and half are random 64-bit values. Since the host draws
            // its ids at random as well, nearly all of these must be answered with "not found".
            body.U64(Below(2) == 0 ? Below(4) : (static_cast<uint64_t>(m_random()) << 32 | m_random()));
            break;
        default:
            // Operations without a layout above get up to 23 random bytes, which covers those that
            // take an empty body and those that do not exist.
            for (size_t i = Below(24); i > 0; --i) {
                body.U8(static_cast<uint8_t>(m_random()));
            }
            break;
        }
        return body;
    }

    std::mt19937 m_random;
    std::vector<HANDLE> m_handles;
    uint8_t* m_userMemory = nullptr;
    size_t m_userMemorySize = 0;
};

// The number of direct messages, from the environment if it is set there and 100000 otherwise.
// Text that is no number counts as 0, and the test then skips the direct loop without failing.
size_t FuzzMessages()
{
    const char* text = std::getenv("LUMO_HOST_FUZZ_MESSAGES");
    return text != nullptr ? static_cast<size_t>(std::strtoull(text, nullptr, 10)) : 100000;
}

// Sends damaged requests while a second client works on, first straight into a request handler,
// which is fast, and then some over a socket with its framing. Each stage ends by comparing the
// counts, so a leak is tied to the fuzzed process and not to the steady client.
TEST_F(HostTest, MalformedRequestsFailAloneLeakNothingAndLeaveOtherClientsRunning)
{
    // Made first, so that it collects the reports of the whole test. The last check looks at what
    // was collected.
    platform::ViolationCapture violations;
    // Another client keeps its requests going the whole time.
    auto other = Client("steady");
    std::atomic<bool> stop{false};
    std::atomic<size_t> steadyCalls{0};
    std::atomic<size_t> steadyFailures{0};
    std::thread steady([&] {
        RemoteScope remote(other.get());
        HANDLE file = OpenDevice();
        while (!stop) {
            const char input[] = "steady";
            char output[sizeof(input)] = {};
            DWORD returned = 0;
            if (!DeviceIoControl(file, IOCTL_USERTEST_ECHO, const_cast<char*>(input), sizeof(input), output,
                                 sizeof(output), &returned, nullptr) ||
                std::memcmp(input, output, sizeof(input)) != 0) {
                // The steady thread counts failures instead of asserting, and the main thread
                // judges them after the join.
                ++steadyFailures;
            }
            ++steadyCalls;
        }
        CloseHandle(file);
    });
    // Waits for the first finished call, which means the steady client has its file open. The
    // counts taken next then include that handle and stay level while it works.
    while (steadyCalls == 0) {
        std::this_thread::sleep_for(1ms);
    }
    // The reference for the fuzzed processes alone. The steady client is still connected when it
    // is compared, so the fixture's baseline would not fit yet.
    const auto withSteady = platform::host::CountsOf(machine.GetKernel());

    // The fuzzed process: the bulk straight into its request handler...
    platform::ProcessReference process(machine.GetKernel().Processes().Create("fuzz.exe"));
    // The handler is used without a connection, and the calls run on this thread. The launcher has
    // to be set by hand, as StartProgram answers "name not found" at once without one.
    platform::host::RequestHandler handler(process.Get());
    host->Programs().Add("Fuzz_Missing.exe", directory / "no-such-program");
    handler.SetLauncher(&host->Programs());
    std::vector<HANDLE> handles;
    {
        // The handles must belong to the fuzzed process. The gateway makes them in the process of
        // the scope, and the scope ends before the fuzzing begins.
        platform::ProcessScope scope(process.Get());
        HANDLE file = nullptr;
        std::u16string path = usertest::kDevicePath;
        path[1] = u'?';
        ASSERT_EQ(platform::gateway::OpenDevice(path, {FILE_READ_DATA | FILE_WRITE_DATA, 3, 1 /* FILE_OPEN */, false}, &file,
                                                std::source_location::current()),
                  STATUS_SUCCESS);
        HANDLE event = nullptr;
        // The event starts out set, as the second `true` asks, so waits on it can succeed as well
        // as time out.
        ASSERT_EQ(platform::gateway::CreateEventObject(true, true, &event, std::source_location::current()),
                  STATUS_SUCCESS);
        HANDLE port = nullptr;
        ASSERT_EQ(platform::gateway::CreateCompletionPort(&port, std::source_location::current()), STATUS_SUCCESS);
        handles = {file, event, port};
    }
    // A fixed seed, so a failure at a given message can be met again by running the same build
    // once more.
    Fuzzer fuzzer(20261218, handles);
    constexpr size_t kUserMemory = 4096;
    fuzzer.SetUserMemory(static_cast<uint8_t*>(machine.GetKernel().Processes().AllocateUserMemory(
                             process.Get(), kUserMemory, platform::UserAccess::ReadWrite)),
                         kUserMemory);
    {
        // Pointers into the shared memory: the process's own only, whole, and a status block aligned.
        auto* own = static_cast<uint8_t*>(machine.GetKernel().Processes().AllocateUserMemory(
            process.Get(), kUserMemory, platform::UserAccess::ReadWrite));
        uint8_t hostBytes[16] = {};
        const uint64_t mine = reinterpret_cast<uintptr_t>(own);
        const uint64_t host = reinterpret_cast<uintptr_t>(hostBytes);
        struct Case {
            uint64_t input, output;
            uint32_t outputLength;
            uint64_t ioStatus;
            NTSTATUS expected;
        };
        // The input is 8 bytes, and the block ends at mine + 4096. An output of 8 bytes at 4092
        // passes the end by 4. A status block takes 16 bytes, so at 4088 it passes the end by 8,
        // and at offset 129 it is not aligned.
        const Case cases[] = {
            {mine, mine + 64, 8, 0, STATUS_SUCCESS},
            {mine, mine + 64, 8, mine + 128, STATUS_SUCCESS},
            {mine, host, 8, 0, STATUS_ACCESS_VIOLATION},
            {host, mine + 64, 8, 0, STATUS_ACCESS_VIOLATION},
            {mine, mine + kUserMemory - 4, 8, 0, STATUS_ACCESS_VIOLATION},
            {mine, mine + 64, 8, host, STATUS_ACCESS_VIOLATION},
            {mine, mine + 64, 8, mine + 129, STATUS_ACCESS_VIOLATION},
            {mine, mine + 64, 8, mine + kUserMemory - 8, STATUS_ACCESS_VIOLATION},
        };
        for (const Case& c : cases) {
            wire::Writer request;
            request.Handle(handles[0]);
            request.U32(IOCTL_USERTEST_ECHO);
            request.U64(c.input);
            request.U32(8);
            request.U64(c.output);
            request.U32(c.outputLength);
            request.U64(c.ioStatus);
            // No event and a zero context: these requests differ in their pointers alone, so a
            // wrong answer can come from nothing else.
            request.Handle(nullptr);
            request.U64(0);
            std::vector<uint8_t> answer;
            EXPECT_EQ(handler.Handle(static_cast<uint16_t>(wire::SharedOp::DeviceControl), request.Data(), &answer),
                      c.expected)
                << std::hex << c.input << " " << c.output << " " << c.ioStatus;
        }
        // Two cases named this array as a target. It must be untouched, which a refusal that came
        // after the write would not show.
        EXPECT_EQ(hostBytes[0], 0);
    }
    const size_t messages = FuzzMessages();
    std::vector<uint8_t> body;
    std::vector<uint8_t> reply;
    size_t failed = 0;
    for (size_t i = 0; i < messages; ++i) {
        uint16_t op = 0;
        fuzzer.Next(&op, &body);
        // Success is allowed, because some bodies survive the damage. The messages are counted,
        // not judged one by one: what matters is that each call returns.
        failed += NT_SUCCESS(handler.Handle(op, body, &reply)) ? 0 : 1;
    }
    // At least half must have been refused: for 100000 messages, 50000. Far fewer would mean that
    // the damage no longer reaches the checks.
    EXPECT_GE(2 * failed, messages);  // most of them are refused...

    // ...and some through the socket, framing included: oversized bodies,
    // a non-zero reserved field, bodies cut off by the connection's end.
    auto framed = Client("framed");
    for (size_t i = 0; i < 300; ++i) {
        uint16_t op = 0;
        fuzzer.Next(&op, &body);
        wire::RequestHeader header;
        header.op = op;
        header.length = static_cast<uint32_t>(body.size());
        const auto kind = fuzzer.Below(8);
        // Kind 0 sets the reserved field. The body behind it may be sound, so the refusal has to
        // come from the header.
        if (kind == 0) {
            header.zero = 1;
        } else if (kind == 1 && i % 40 == 1) {
            // (A few: each carries the whole limit's worth of bytes.)
            header.length = wire::kMaxBody + 1 + static_cast<uint32_t>(fuzzer.Below(64));
            // The body really is as long as the header says, so the host has to read past all of
            // it to find the start of the next message on the connection. At most eight of the 300
            // rounds can come here.
            body.resize(header.length);
        }
        std::vector<uint8_t> bytes(sizeof(header));
        std::memcpy(bytes.data(), &header, sizeof(header));
        bytes.insert(bytes.end(), body.begin(), body.end());
        const NTSTATUS status = framed->CallRaw(bytes, &reply);
        // An error in reply is fine, a lost connection is not: one bad message must not cost the
        // client its link.
        ASSERT_NE(status, platform::gateway::kHostGone) << "message " << i;
        if (kind == 0 || header.length > wire::kMaxBody) {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        }
    }
    std::vector<uint8_t> idReply;
    // A plain request on the same connection must still work, which shows that the stream did not
    // lose its place between messages.
    EXPECT_EQ(framed->Call(wire::Op::CurrentProcessId, {}, &idReply), STATUS_SUCCESS);
    framed.reset();

    // The process is ended by hand, since no connection does it here, and the test's own reference
    // goes next. The counts cannot settle while either holds the process.
    handler.EndProcess(STATUS_SUCCESS);
    process.Reset();
    EXPECT_TRUE(SettlesTo(withSteady));
    // The steady client stops after the comparison, so it was at work during the whole of both
    // stages.
    stop = true;
    steady.join();
    EXPECT_GT(steadyCalls.load(), 0u);
    EXPECT_EQ(steadyFailures.load(), 0u);
    other.reset();
    EXPECT_TRUE(SettlesTo(baseline));
    // The only reports are of requests the platform cannot carry (direct I/O).
    EXPECT_EQ(violations.Violations().size(), violations.Count("DIRECT_IO_NOT_SUPPORTED"));
}

}  // namespace
