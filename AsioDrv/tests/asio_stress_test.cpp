// Lumoi2Asio under the runs a certification puts a driver through, in user
// mode: every allocation of createBuffers and of start failing in turn, a
// host that loads, initialises, creates buffers, starts, stops, disposes
// and releases the driver cycle after cycle with the device pulled out at a
// seeded step of every tenth cycle, and two host processes contending for
// the device. After each: nothing left in the process (handles, views) or
// the kernel (pool), and the next host streams.
// LUMO_STRESS_CYCLES sets the lifecycle cycles (30 unless set; the long run
// sets 1000); the seed is printed when a cycle fails.
#include "asio_stream_fixture.h"

#include "asio_host_load.h"
#include "cntrl_user_client.h"
#include "gateway.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace asiotest {
namespace {

// LUMO_STRESS_CYCLES, or 30 (a cycle costs about 0.15 s of wall time).
size_t StressCycles()
{
    const char* text = std::getenv("LUMO_STRESS_CYCLES");
    const long cycles = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return cycles > 0 ? static_cast<size_t>(cycles) : 30;
}

struct StressFigures {
    size_t cycles = 0;
    size_t unplugs = 0;
    size_t failuresInjected = 0;
    uint64_t frames = 0;
    ~StressFigures()
    {
        std::printf("stress (ASIO host): %zu lifecycle cycles, %zu unplugs, %zu user allocation failures injected, "
                    "%llu frames each way on 6 channels\n",
                    cycles, unplugs, failuresInjected, static_cast<unsigned long long>(frames));
    }
};

StressFigures& Figures()
{
    static StressFigures figures;
    return figures;
}

// A stream starts within this much of ASIO's start.
constexpr int kStreamStartMs = 60;
// The low-resources runs switch every 1.3 ms, so a short run shows many switches.
constexpr long kSmallBuffer = 64;

class AsioStressTest : public AsioStreamTest {
protected:
    struct Holdings {
        size_t handles;
        size_t views;
        bool operator==(const Holdings&) const = default;
    };
    Holdings Held() { return {Processes().Handles(host.Get()).Count(), Processes().ViewCount(host.Get())}; }

    // Starts, sees buffer switches come, stops.
    void ExpectStreaming(long bufferSize = kSmallBuffer)
    {
        const uint64_t before = session->Switches();
        ASSERT_EQ(Start(), ASE_OK);
        Pump(kStreamStartMs);
        const uint64_t switches = session->Switches() - before;
        EXPECT_GT(switches, 5u);
        Figures().frames += switches * static_cast<uint64_t>(bufferSize);
        ASSERT_EQ(Stop(), ASE_OK);
    }

    std::string ErrorText()
    {
        char message[124] = {};
        driver->getErrorMessage(message);
        return message;
    }

    void UnloadDriver()
    {
        session.reset();
        if (asioHost) {
            asioHost->Unload();
            asioHost.reset();
        }
        driver = nullptr;
    }
};

// Each user-mode allocation the host process makes during createBuffers
// fails in turn, until createBuffers makes no more than that: a failed one
// answers an error and leaves nothing, and the host's next try streams.
TEST_F(AsioStressTest, EveryUserAllocationOfCreateBuffersFailsInTurn)
{
    // What the driver keeps between sets: the worker's port and event.
    ASSERT_EQ(session->Open(kSmallBuffer, 6, 6), ASE_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectStreaming());
    ASSERT_EQ(session->Close(), ASE_OK);
    const Holdings baseline = Held();
    const size_t allocations = DriverAllocations();
    size_t failed = 0;
    for (size_t n = 1;; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        platform::gateway::FailNthUserAllocation(host.Get(), n);
        const ASIOError result = session->Open(kSmallBuffer, 6, 6);
        const bool injected = platform::gateway::PendingUserAllocationFailure() == 0;
        platform::gateway::ClearUserAllocationFailure();
        if (!injected) {
            ASSERT_EQ(result, ASE_OK);
            ASSERT_EQ(session->Close(), ASE_OK);
            break;
        }
        ++Figures().failuresInjected;
        if (result != ASE_OK) {
            ++failed;
            EXPECT_EQ(Held(), baseline);
            EXPECT_EQ(DriverAllocations(), allocations);
            EXPECT_EQ(Pool().OutstandingCount(TAG_ASIO_MEMORY), 0u);
            ASSERT_EQ(session->Open(kSmallBuffer, 6, 6), ASE_OK);
        }
        ASSERT_NO_FATAL_FAILURE(ExpectStreaming());
        ASSERT_EQ(session->Close(), ASE_OK);
        EXPECT_EQ(Held(), baseline);
    }
    EXPECT_GT(failed, 5u);
}

// The same for start: a start that answers ASE_OK runs buffer switches; one
// that fails leaves the buffers ready for the next start.
TEST_F(AsioStressTest, EveryUserAllocationOfStartFailsInTurn)
{
    ASSERT_EQ(session->Open(kSmallBuffer, 6, 6), ASE_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectStreaming());
    ASSERT_EQ(session->Close(), ASE_OK);
    const Holdings baseline = Held();
    size_t failed = 0;
    for (size_t n = 1;; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        ASSERT_EQ(session->Open(kSmallBuffer, 6, 6), ASE_OK);
        platform::gateway::FailNthUserAllocation(host.Get(), n);
        const uint64_t before = session->Switches();
        const ASIOError result = Start();
        const bool injected = platform::gateway::PendingUserAllocationFailure() == 0;
        platform::gateway::ClearUserAllocationFailure();
        Pump(kStreamStartMs);
        if (result == ASE_OK) {
            // Started is started: the host's buffers switch.
            EXPECT_GT(session->Switches() - before, 5u) << "start answered ASE_OK";
        }
        ASSERT_EQ(Stop(), ASE_OK);
        if (!injected) {
            ASSERT_EQ(result, ASE_OK);
            ASSERT_EQ(session->Close(), ASE_OK);
            break;
        }
        ++Figures().failuresInjected;
        if (result != ASE_OK) {
            // The next start, with nothing failing, runs.
            ++failed;
            ASSERT_NO_FATAL_FAILURE(ExpectStreaming());
        }
        ASSERT_EQ(session->Close(), ASE_OK);
        EXPECT_EQ(Held(), baseline);
    }
    EXPECT_GT(failed, 0u);
    EXPECT_EQ(Pool().OutstandingCount(TAG_ASIO_MEMORY), 0u);
}

// Load, init, createBuffers, start, stop, dispose, release, over and over;
// every tenth cycle the device is pulled out before a seeded step and the
// rest of the cycle runs against no device, then it is plugged in again.
TEST_F(AsioStressTest, LoadInitCreateStartStopDisposeReleaseCycles)
{
    UnloadDriver();
    const Holdings baseline = Held();
    const uint32_t seed = 20261221;
    std::mt19937 random(seed);
    auto entry = asiohost::FindDriver(u"Lumo i2");
    ASSERT_TRUE(entry.has_value());
    for (size_t cycle = 0; cycle < StressCycles(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle) + ", seed " + std::to_string(seed));
        const bool unplugCycle = cycle % 10 == 9;
        const int unplugBefore = unplugCycle ? static_cast<int>(random() % 7) : -1;
        bool unplugged = false;
        auto step = [&](int index) {
            if (index == unplugBefore) {
                Usb().Unplug(port);
                machine.Pnp().RunQueuedWork();
                unplugged = true;
                ++Figures().unplugs;
            }
        };
        step(0);
        asioHost = std::make_unique<asiohost::AsioHost>();
        ASSERT_EQ(asioHost->Load(*entry), S_OK);
        driver = asioHost->Driver();
        session = std::make_unique<asiohost::Session>(driver);
        step(1);
        const ASIOBool ready = driver->init(nullptr);
        ASSERT_EQ(ready == ASIOTrue, !unplugged);
        step(2);
        const ASIOError created = session->Open(256, 6, 6);
        ASSERT_EQ(created == ASE_OK, !unplugged);
        step(3);
        const uint64_t before = session->Switches();
        const ASIOError started = created == ASE_OK ? Start() : ASE_NotPresent;
        step(4);
        Pump(unplugged ? 5 : kStreamStartMs + 10);
        if (!unplugged) {
            const uint64_t switches = session->Switches() - before;
            ASSERT_GT(switches, 3u);
            Figures().frames += switches * 256;
        }
        step(5);
        if (started == ASE_OK) {
            EXPECT_EQ(Stop(), ASE_OK);
        }
        step(6);
        if (created == ASE_OK) {
            session->Close();
        }
        UnloadDriver();
        EXPECT_EQ(Held(), baseline);
        if (unplugged) {
            EXPECT_EQ(DriverAllocations(), 0u);
            port = Usb().Plug(device);
            ASSERT_NE(port, 0u);
            machine.Pnp().RunQueuedWork();
            ASSERT_NE(Engine(), nullptr);
        }
        EXPECT_EQ(Pool().OutstandingCount(TAG_ASIO_MEMORY), 0u);
        ++Figures().cycles;
        if (HasFailure()) {
            return;
        }
    }
    LoadDriver();
}

// Two hosts in two processes: while the driver streams for this process,
// another host finds ASIO taken; once this host lets go, the other takes
// the device and this host's driver refuses with "Asio is running"; when the
// other process dies without letting go, this host gets the device back
// and streams.
// (The other host speaks the driver's protocol itself: the simulated
// processes of one program share the DLL's globals, so one DLL image cannot
// serve two processes here.)
TEST_F(AsioStressTest, TwoHostProcessesContendForTheDevice)
{
    ASSERT_EQ(session->Open(256, 6, 6), ASE_OK);
    ASSERT_EQ(Start(), ASE_OK);
    Pump(kStreamStartMs);
    platform::ProcessReference other(Processes().Create("daw2.exe"));
    inHost.reset();
    {
        platform::ProcessScope inOther(other.Get());
        cntrltest::CntrlClient client;
        ASSERT_TRUE(client.Open());
        CNTRL_COMMAND_BLOCK query = cntrltest::CommandBlock(CNTRL_CLASS_ASIO, ASIO_CMD_QUERY_ACTIVE);
        ASSERT_TRUE(client.Command(query).ok);
        EXPECT_NE(query.Result, 0u) << "ASIO is in use by the first host";
        client.Close();
    }
    Processes().End(other.Get(), STATUS_SUCCESS);
    inHost.emplace(host.Get());
    // The first host never noticed.
    const uint64_t before = session->Switches();
    Pump(20);
    EXPECT_GT(session->Switches(), before);
    ASSERT_EQ(Stop(), ASE_OK);
    ASSERT_EQ(session->Close(), ASE_OK);
    UnloadDriver();

    // The other host takes the device, then dies holding it.
    platform::ProcessReference third(Processes().Create("daw3.exe"));
    inHost.reset();
    {
        platform::ProcessScope inThird(third.Get());
        cntrltest::AsioHostLoad load(Processes(), third.Get());
        ASSERT_EQ(load.Start(), "");
        // Its worker's heartbeat, as it sets it on every notification.
        State()->StatusPage->AsioAliveCountdown = 20;
        {
            platform::ProcessScope inFirst(host.Get());
            auto entry = asiohost::FindDriver(u"Lumo i2");
            ASSERT_TRUE(entry.has_value());
            asioHost = std::make_unique<asiohost::AsioHost>();
            ASSERT_EQ(asioHost->Load(*entry), S_OK);
            driver = asioHost->Driver();
            session = std::make_unique<asiohost::Session>(driver);
            EXPECT_EQ(driver->init(nullptr), ASIOFalse);
            char message[124] = {};
            driver->getErrorMessage(message);
            EXPECT_NE(std::string(message).find("Asio is running"), std::string::npos) << message;
            EXPECT_EQ(session->Open(256, 6, 6), ASE_NotPresent);
        }
        Processes().End(third.Get(), STATUS_SUCCESS);
    }
    inHost.emplace(host.Get());
    // Its heartbeat runs out with no worker to renew it.
    Pump(300);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue) << ErrorText();
    ASSERT_EQ(session->Open(kSmallBuffer, 6, 6), ASE_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectStreaming());
    ASSERT_EQ(session->Close(), ASE_OK);
}

}  // namespace
}  // namespace asiotest
