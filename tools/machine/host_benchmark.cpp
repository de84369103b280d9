// lumo_host_benchmark: what a DeviceIoControl costs when the program is a
// client of a machine host, beside the same call in-process and beside the
// floor, a bare Unix-socket echo of the same bytes. One run prints all three.
//
// The machine runs in real time with the user-mode test driver; the call is
// its METHOD_BUFFERED echo of 64 bytes, made synchronously. The client here
// is a thread of this process over the host's real socket (the same path a
// separate process takes). The target is a round trip across the host of at
// most twice the echo.
//
// Then what the ASIO driver's worker waits for: a request the driver holds
// (an overlapped IOCTL_USERTEST_PEND, as IOCTL_CNTRL_NOTIFY is held) is
// completed on the kernel's side, and the time until the client's thread
// blocked in GetQueuedCompletionStatus has its packet, in-process and across.
#include "user_test_support.h"

#include "gateway_remote.h"
#include "machine_host.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double median = 0;
    double p99 = 0;
};

Figures Measure(size_t rounds, const std::function<bool()>& call)
{
    std::vector<double> times;
    times.reserve(rounds);
    for (size_t i = 0; i < rounds / 10; ++i) {
        call();  // warm-up
    }
    for (size_t i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!call()) {
            std::fprintf(stderr, "lumo_host_benchmark: a call failed\n");
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times[times.size() * 99 / 100]};
}

using platform::wire::SendAll;
using platform::wire::ReceiveAll;

// From the driver's completion of a held overlapped request to the packet in
// the hands of a client thread blocked on the file's completion port. The
// waiter's body runs inside `within` (its process, or its link).
Figures CompletionToPort(size_t rounds, const std::function<void(const std::function<void()>&)>& within,
                         const std::function<HANDLE()>& open)
{
    std::atomic<size_t> taken{0};
    std::atomic<bool> failed{false};
    std::atomic<int64_t> takenAt{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] { within([&] {
        HANDLE file = open();
        HANDLE port = file != INVALID_HANDLE_VALUE ? CreateIoCompletionPort(file, nullptr, 1, 0) : nullptr;
        auto* pend = static_cast<usertest::USERTEST_PEND*>(
            HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(usertest::USERTEST_PEND)));
        auto* result = static_cast<usertest::USERTEST_PEND_RESULT*>(
            HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(usertest::USERTEST_PEND_RESULT)));
        auto* overlapped = static_cast<OVERLAPPED*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(OVERLAPPED)));
        if (port == nullptr || pend == nullptr || result == nullptr || overlapped == nullptr) {
            failed = true;
            return;
        }
        while (!stop) {
            *overlapped = {};
            if (DeviceIoControl(file, IOCTL_USERTEST_PEND, pend, sizeof(*pend), result, sizeof(*result), nullptr,
                                overlapped) ||
                GetLastError() != ERROR_IO_PENDING) {
                failed = true;
                break;
            }
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            LPOVERLAPPED done = nullptr;
            const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &done, INFINITE);
            takenAt = Clock::now().time_since_epoch().count();
            if (!ok && !stop) {
                failed = true;
                break;
            }
            ++taken;
        }
        CloseHandle(port);
        CloseHandle(file);
        HeapFree(GetProcessHeap(), 0, overlapped);
        HeapFree(GetProcessHeap(), 0, result);
        HeapFree(GetProcessHeap(), 0, pend);
    }); });
    std::vector<double> times;
    for (size_t i = 0; i < rounds + rounds / 10 && !failed; ++i) {
        while (usertest::QueuedRequestCount() == 0 && !failed) {
            std::this_thread::yield();
        }
        const size_t before = taken;
        const auto start = Clock::now();
        usertest::CompletePendingRequests(STATUS_SUCCESS);
        while (taken == before && !failed) {
            std::this_thread::yield();
        }
        const double us =
            std::chrono::duration<double, std::micro>(Clock::duration(takenAt.load()) - start.time_since_epoch())
                .count();
        if (i >= rounds / 10) {
            times.push_back(us);
        }
    }
    stop = true;
    while (usertest::QueuedRequestCount() == 0 && !failed && waiter.joinable()) {
        std::this_thread::yield();
    }
    usertest::CompletePendingRequests(STATUS_CANCELLED);
    waiter.join();
    if (failed || times.empty()) {
        std::fprintf(stderr, "lumo_host_benchmark: a held request did not reach the port\n");
        std::exit(1);
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times[times.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    platform::MachineOptions options = usertest::TestMachine();
    options.timeMode = platform::TimeMode::Real;
    platform::Machine machine(options);
    machine.AddRootDevice({u"UserIo", {usertest::kHardwareId}, {}, u"user-mode test device"});

    char input[64];
    char output[64];
    std::memset(input, 0x42, sizeof(input));
    auto echo = [&](HANDLE file) {
        DWORD returned = 0;
        return DeviceIoControl(file, IOCTL_USERTEST_ECHO, input, sizeof(input), output, sizeof(output), &returned,
                               nullptr) != FALSE &&
               returned == sizeof(input);
    };
    auto open = [] {
        return CreateFileW(usertest::kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    auto openOverlapped = [] {
        return CreateFileW(usertest::kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    };
    const size_t completions = std::max<size_t>(rounds / 10, 100);

    // In-process.
    Figures local;
    Figures localCompletion;
    {
        platform::ProcessReference process(machine.GetKernel().Processes().Create("bench.exe"));
        platform::ProcessScope scope(process.Get());
        HANDLE file = open();
        local = Measure(rounds, [&] { return echo(file); });
        CloseHandle(file);
        localCompletion = CompletionToPort(
            completions,
            [&](const std::function<void()>& body) {
                platform::ProcessScope inProcess(process.Get());
                body();
            },
            openOverlapped);
        machine.GetKernel().Processes().End(process.Get(), STATUS_SUCCESS);
    }

    // Across the host.
    char pattern[] = "/tmp/lumo-host-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::filesystem::path directory = std::filesystem::path(pattern) / "run";
    std::string error;
    auto host = platform::host::MachineHost::Start(machine.GetKernel(), directory, &error);
    if (!host) {
        std::fprintf(stderr, "lumo_host_benchmark: %s\n", error.c_str());
        return 1;
    }
    Figures remote;
    Figures remoteCompletion;
    size_t requestBytes = 0;
    size_t replyBytes = 0;
    {
        auto link = platform::gateway::RemoteLink::Connect(host->SocketPath(), "bench", &error);
        if (!link) {
            std::fprintf(stderr, "lumo_host_benchmark: %s\n", error.c_str());
            return 1;
        }
        platform::gateway::RemoteScope scope(link.get());
        HANDLE file = open();
        remote = Measure(rounds, [&] { return echo(file); });
        CloseHandle(file);
        remoteCompletion = CompletionToPort(
            completions,
            [&](const std::function<void()>& body) {
                platform::gateway::RemoteScope inLink(link.get());
                body();
            },
            openOverlapped);
        // The bytes that crossed each way for one call (headers included).
        requestBytes = 8 + 8 + 4 + 1 + 4 + 4 + sizeof(input) + 4;
        replyBytes = 8 + 8 + 4 + sizeof(output);
    }
    host.reset();
    std::filesystem::remove_all(pattern);

    // The floor: the same bytes echoed over a Unix socket by a thread.
    Figures floor;
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            return 1;
        }
        std::thread echoer([&] {
            std::vector<char> request(requestBytes);
            std::vector<char> reply(replyBytes);
            while (ReceiveAll(pair[1], request.data(), request.size())) {
                if (!SendAll(pair[1], reply.data(), reply.size())) {
                    break;
                }
            }
        });
        std::vector<char> request(requestBytes);
        std::vector<char> reply(replyBytes);
        floor = Measure(rounds, [&] {
            return SendAll(pair[0], request.data(), request.size()) && ReceiveAll(pair[0], reply.data(), reply.size());
        });
        ::shutdown(pair[0], SHUT_RDWR);
        echoer.join();
        ::close(pair[0]);
        ::close(pair[1]);
    }

    std::printf("DeviceIoControl round trip, 64-byte METHOD_BUFFERED echo, %zu calls (median / p99, us):\n", rounds);
    std::printf("  in-process                 %8.2f / %8.2f\n", local.median, local.p99);
    std::printf("  across the host            %8.2f / %8.2f\n", remote.median, remote.p99);
    std::printf("  Unix-socket echo (floor)   %8.2f / %8.2f   (%zu bytes out, %zu back)\n", floor.median, floor.p99,
                requestBytes, replyBytes);
    std::printf("  across the host / floor    %8.2fx (target at most 2x)\n", remote.median / floor.median);
    std::printf("A held overlapped request completed by the driver, until the packet is taken from the\n"
                "client's completion port, %zu completions (median / p99, us):\n",
                completions);
    std::printf("  in-process                 %8.2f / %8.2f\n", localCompletion.median, localCompletion.p99);
    std::printf("  across the host            %8.2f / %8.2f\n", remoteCompletion.median, remoteCompletion.p99);
    return 0;
}
