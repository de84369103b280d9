// The serial executor: tasks posted from other threads (as the MIDI input
// threads post what they receive) run one at a time on the executor's
// thread, in the order each thread posted them, and timers keep their time.
#include "serial_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(SerialExecutor, TimersFireInTimeOrderInVirtualTime)
{
    SerialExecutor executor;
    std::vector<int> fired;
    const auto a = executor.createTimer([&] { fired.push_back(1); });
    SerialExecutor::TimerId b = 0;
    b = executor.createTimer([&] { fired.push_back(2); executor.stopTimer(b); });
    executor.startTimer(a, 100);
    executor.startTimer(b, 150);
    executor.advanceTo(350'000);
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 1, 1}));
    executor.destroyTimer(a);
    executor.advanceTo(1'000'000);
    EXPECT_EQ(fired.size(), 4u);
}

TEST(SerialExecutor, PostedTasksFromManyThreadsRunSeriallyOnTheWallClock)
{
    SerialExecutor executor;
    constexpr int kThreads = 4;
    constexpr int kTasks = 2000;
    std::vector<int> lastSeen(kThreads, -1);
    int running = 0;
    bool overlapped = false, outOfOrder = false;
    int ticks = 0;
    std::atomic<int> done{0};

    const auto timer = executor.createTimer([&] { ++ticks; });
    executor.startTimer(timer, 1);
    std::thread loop([&] { executor.runOnWallClock(); });
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kTasks; ++i) {
                executor.post([&, t, i] {
                    overlapped = overlapped || ++running != 1;
                    outOfOrder = outOfOrder || lastSeen[t] != i - 1;
                    lastSeen[t] = i;
                    --running;
                    done.fetch_add(1);
                });
            }
        });
    }
    for (auto& p : posters) {
        p.join();
    }
    while (done.load() < kThreads * kTasks) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    executor.post([&] { executor.stop(); });
    loop.join();
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(outOfOrder);
    EXPECT_GT(ticks, 0);
}

}  // namespace
