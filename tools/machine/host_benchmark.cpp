// lumo_host_benchmark: what a DeviceIoControl costs when the program is a
// client of a machine host, beside the same call in-process and beside the
// floor, a bare Unix-socket echo of the same bytes. One run prints all three.
//
// The machine runs in real time with the user-mode test driver; the call is
// its METHOD_BUFFERED echo of 64 bytes, made synchronously. The client here
// is a thread of this process over the host's real socket (the same path a
// separate process takes). The target is a round trip across the host of at
// most twice the echo.
#include "user_test_support.h"

#include "gateway_remote.h"
#include "machine_host.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

    // In-process.
    Figures local;
    {
        platform::ProcessReference process(machine.GetKernel().Processes().Create("bench.exe"));
        platform::ProcessScope scope(process.Get());
        HANDLE file = open();
        local = Measure(rounds, [&] { return echo(file); });
        CloseHandle(file);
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
    return 0;
}
