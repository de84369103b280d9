// The I/O manager with real threads: a cancel racing the removal of the same
// IRP from a cancel-safe queue, and a remove lock released on another thread.
#include "io_test_support.h"

#include <atomic>
#include <barrier>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

namespace {

using iotest::Complete;
using iotest::OwnedIrps;
using iotest::TestQueue;

class IoThreadTest : public iotest::IoFixture {};

void Spin(int count)
{
    for (; count > 0; --count) {
        KeMemoryBarrier();
    }
}

// Each round queues one IRP; then one thread cancels it while another takes
// it off the queue (by IoCsqRemoveNextIrp or, every other round, by its
// context) and completes it. Whichever wins, the IRP completes exactly once.
// Seeded delays before each side and inside the queue lock move the two
// threads across each other's windows.
TEST_F(IoThreadTest, CancelRacingRemovalFromACancelSafeQueueCompletesEachIrpOnce)
{
    constexpr int kRounds = 3000;
    const unsigned seed = std::random_device{}();
    std::printf("delay seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay(0, 400);
    int cancelDelay = 0;
    int removeDelay = 0;
    PDRIVER_OBJECT driver = LoadTestDriver(u"Race");
    TestQueue queue;
    queue.Initialize(false);
    IO_CSQ_IRP_CONTEXT context;
    PDEVICE_OBJECT device = AddDevice(driver, [&](PDEVICE_OBJECT, PIRP irp) {
        IoCsqInsertIrp(&queue.csq, irp, &context);
        return STATUS_PENDING;
    });
    OwnedIrps owned;

    std::barrier sync(3);
    PIRP current = nullptr;
    int round = 0;
    BOOLEAN cancelled = FALSE;
    PIRP removed = nullptr;

    std::thread canceller([&] {
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait();
            Spin(cancelDelay);
            cancelled = IoCancelIrp(current);
            sync.arrive_and_wait();
        }
    });
    std::thread remover([&] {
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait();
            Spin(removeDelay);
            removed = (round % 2 == 0) ? IoCsqRemoveNextIrp(&queue.csq, nullptr) : IoCsqRemoveIrp(&queue.csq, &context);
            if (removed != nullptr) {
                Complete(removed, STATUS_SUCCESS);
            }
            sync.arrive_and_wait();
        }
    });

    int cancelWins = 0;
    for (round = 0; round < kRounds; ++round) {
        queue.holdSpins = 0;
        current = owned.Allocate(device);
        ASSERT_EQ(IoCallDriver(device, current), STATUS_PENDING);
        cancelDelay = delay(random);
        removeDelay = delay(random);
        queue.holdSpins = delay(random);
        sync.arrive_and_wait();
        sync.arrive_and_wait();

        ASSERT_EQ(owned.completions, round + 1) << "round " << round;
        if (removed != nullptr) {
            ASSERT_EQ(removed, current);
            ASSERT_EQ(owned.lastStatus, STATUS_SUCCESS) << "round " << round;
        } else {
            ASSERT_TRUE(cancelled) << "round " << round;
            ASSERT_EQ(owned.lastStatus, STATUS_CANCELLED) << "round " << round;
            ++cancelWins;
        }
        ASSERT_EQ(queue.completedCancelled, cancelWins);
        ASSERT_EQ(context.Irp, nullptr);
        ASSERT_TRUE(queue.Empty());
        IoFreeIrp(current);
    }
    canceller.join();
    remover.join();
    std::printf("cancel won %d of %d rounds\n", cancelWins, kRounds);
    EXPECT_EQ(kernel.Io().LiveIrpCount(), 0u);
}

TEST_F(IoThreadTest, ReleaseAndWaitWaitsForAHolderOnAnotherThread)
{
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, platform::MakeTag("RmLk"), 0, 0);
    int holder = 0;
    int remover = 0;
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &holder), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &remover), STATUS_SUCCESS);

    std::atomic<bool> released{false};
    std::thread other([&] {
        // Once removal has begun new holders are refused, and the last one
        // out lets the waiter go.
        while (IoAcquireRemoveLock(&lock, &released) == STATUS_SUCCESS) {
            IoReleaseRemoveLock(&lock, &released);
            std::this_thread::yield();
        }
        released = true;
        IoReleaseRemoveLock(&lock, &holder);
    });

    IoReleaseRemoveLockAndWait(&lock, &remover);
    EXPECT_TRUE(released);
    EXPECT_EQ(lock.Common.IoCount, 0);
    other.join();
}

}  // namespace
