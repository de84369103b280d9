// JUCE's close stops and disposes the driver while it holds the lock its
// buffer switch takes: a switch that began just before waits on that lock
// until the buffers are gone, then clears its output halves. The driver's
// stop gives up on such a worker after its time-out; the halves the host was
// handed must still be there when the switch goes on, and the worker must
// not touch the freed rings after it, and it frees itself when it ends.
#include "virtual_time_pump.h"

#include "asio_direct_sound.h"
#include "asio_host.h"
#include "asio_test_support.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace juceasiotest {
namespace {

constexpr long kBufferSize = 256;

// The host's side, as JUCE's callbacks reach their device: one at a time.
struct LockingHost {
    std::mutex callbackLock;
    std::atomic<bool> blockNext{false};
    std::atomic<bool> waiting{false};
    std::atomic<bool> returned{false};
    ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};

    // True once a buffer switch is held in the callback, waiting for the lock
    // (at most 30 s of wall clock).
    bool WaitForHeldSwitch() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!waiting.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return waiting.load();
    }
};
LockingHost* g_host = nullptr;

void OnBufferSwitch(long index, ASIOBool)
{
    if (!g_host->blockNext.exchange(false)) {
        return;
    }
    g_host->waiting.store(true);
    std::lock_guard guard(g_host->callbackLock);
    // As JUCE does with no callback attached: silence into the output half.
    std::memset(g_host->infos[1].buffers[index], 0, kBufferSize * sizeof(int32_t));
    g_host->returned.store(true);
}
void OnSampleRateDidChange(ASIOSampleRate) {}
long OnAsioMessage(long selector, long value, void*, double*)
{
    return selector == kAsioSelectorSupported && value == kAsioEngineVersion ? 1 : selector == kAsioEngineVersion ? 2 : 0;
}

class StopUnderHostLockTest : public asiotest::AsioDriverTest {};

TEST_F(StopUnderHostLockTest, AStopThatGivesUpOnASwitchKeepsTheHalvesTheHostStillWrites)
{
    ASSERT_EQ(RunRegsvr32("DllRegisterServer"), S_OK);
    auto entry = asiohost::FindDriver(u"Lumo i2");
    ASSERT_TRUE(entry.has_value());
    asiohost::AsioHost asioHost;
    ASSERT_EQ(asioHost.Load(*entry), S_OK);
    IASIO* driver = asioHost.Driver();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    LockingHost lockingHost;
    g_host = &lockingHost;
    ASIOCallbacks callbacks{&OnBufferSwitch, &OnSampleRateDidChange, &OnAsioMessage, nullptr};
    ASSERT_EQ(driver->createBuffers(lockingHost.infos, 2, kBufferSize, &callbacks), ASE_OK);
    {
        VirtualTimePump pump(Clock(), host.Get());
        ASSERT_EQ(driver->start(), ASE_OK);
        pump.Follow(AsioDirectSound::Current()->WorkerCompletionPort(), false);
        {
            std::unique_lock held(lockingHost.callbackLock);
            lockingHost.blockNext.store(true);
            ASSERT_TRUE(lockingHost.WaitForHeldSwitch()) << "no buffer switch came";
            EXPECT_EQ(driver->stop(), ASE_OK);
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!lockingHost.returned.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(lockingHost.returned.load());
        // Time for the worker left behind to finish its switch and end.
        const uint64_t until = pump.DeviceMs() + 200;
        while (pump.DeviceMs() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pump.Unfollow();
    }
    // The driver still opens for the next host, and gives its buffers back
    // again: one worker left behind does not keep every later set.
    ASSERT_EQ(driver->createBuffers(lockingHost.infos, 2, kBufferSize, &callbacks), ASE_OK);
    void* const later[2] = {lockingHost.infos[0].buffers[0], lockingHost.infos[1].buffers[0]};
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    for (void* buffer : later) {
        EXPECT_FALSE(Processes().IsUserMemory(host.Get(), buffer, sizeof(int32_t), platform::UserAccess::ReadWrite))
            << "double buffers never freed after a worker was left behind";
    }
    asioHost.Unload();
    g_host = nullptr;
}

// The same close, and the host releases the driver while the worker left
// behind is still held in its switch: when the switch returns, the worker
// touches nothing of the object (it is gone), drains its requests through
// the port it owns and frees itself, and with it the halves the host was
// writing into. The next object's buffers are freed by their dispose again.
TEST_F(StopUnderHostLockTest, AWorkerLeftBehindOutlivesTheObjectWithWhatItOwns)
{
    ASSERT_EQ(RunRegsvr32("DllRegisterServer"), S_OK);
    auto entry = asiohost::FindDriver(u"Lumo i2");
    ASSERT_TRUE(entry.has_value());
    LockingHost lockingHost;
    g_host = &lockingHost;
    ASIOCallbacks callbacks{&OnBufferSwitch, &OnSampleRateDidChange, &OnAsioMessage, nullptr};
    auto stillHeld = [&](const ASIOBufferInfo (&infos)[2]) {
        int held = 0;
        for (const ASIOBufferInfo& info : infos) {
            held += Processes().IsUserMemory(host.Get(), info.buffers[0], sizeof(int32_t),
                                              platform::UserAccess::ReadWrite);
        }
        return held;
    };
    ASIOBufferInfo firstBuffers[2] = {};
    {
        VirtualTimePump pump(Clock(), host.Get());
        asiohost::AsioHost asioHost;
        ASSERT_EQ(asioHost.Load(*entry), S_OK);
        IASIO* driver = asioHost.Driver();
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASSERT_EQ(driver->createBuffers(lockingHost.infos, 2, kBufferSize, &callbacks), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        pump.Follow(AsioDirectSound::Current()->WorkerCompletionPort(), false);
        {
            std::unique_lock held(lockingHost.callbackLock);
            lockingHost.blockNext.store(true);
            ASSERT_TRUE(lockingHost.WaitForHeldSwitch()) << "no buffer switch came";
            EXPECT_EQ(driver->stop(), ASE_OK);
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
            std::memcpy(firstBuffers, lockingHost.infos, sizeof(firstBuffers));
            EXPECT_EQ(stillHeld(firstBuffers), 2) << "the host still writes into these";
            pump.Unfollow();
            asioHost.Unload();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((!lockingHost.returned.load() || stillHeld(firstBuffers) != 0) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(lockingHost.returned.load());
        EXPECT_EQ(stillHeld(firstBuffers), 0) << "the worker left behind never freed the halves";
    }
    // A new object: its buffers go with its dispose.
    asiohost::AsioHost asioHost;
    ASSERT_EQ(asioHost.Load(*entry), S_OK);
    IASIO* driver = asioHost.Driver();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASSERT_EQ(driver->createBuffers(lockingHost.infos, 2, kBufferSize, &callbacks), ASE_OK);
    ASIOBufferInfo secondBuffers[2] = {};
    std::memcpy(secondBuffers, lockingHost.infos, sizeof(secondBuffers));
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(stillHeld(secondBuffers), 0);
    asioHost.Unload();
    g_host = nullptr;
}

}  // namespace
}  // namespace juceasiotest
