/*
    The one serial executor the updater's engines run on: tasks posted from
    any thread (the MIDI input threads post every frame they receive) and
    periodic timers, all run one after another on the executor's thread, on
    an injected clock. Tests move a virtual clock with advanceTo; the program
    and the benchmark run it on the wall clock with runOnWallClock.
*/
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class SerialExecutor
{
public:
    using Task = std::function<void()>;
    using TimerId = int;

    SerialExecutor();

    /** Any thread. */
    void post (Task task);

    /** Executor thread only. A timer fires every interval from its (re)start. */
    TimerId createTimer (Task onTick);
    void destroyTimer (TimerId id);
    void startTimer (TimerId id, int intervalMs);
    void stopTimer (TimerId id);
    bool isTimerRunning (TimerId id) const;
    int getTimerInterval (TimerId id) const;

    /** The executor's time: virtual, or the wall clock's while runOnWallClock runs. */
    std::uint64_t nowUs() const noexcept;

    /** Runs what was posted, then every timer and posted task due up to t, in time order. */
    void advanceTo (std::uint64_t t);
    /** The next timer's time, or UINT64_MAX. */
    std::uint64_t nextDueUs() const;
    bool runPosted();
    bool hasPosted() const;

    /** Runs on the calling thread against the steady clock until stop() (any thread). */
    void runOnWallClock();
    void stop();

private:
    struct Timer
    {
        Task onTick;
        int intervalMs = 0;
        std::uint64_t dueUs = 0;
        bool running = false;
    };

    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<Task> posted;
    bool stopping = false;

    std::map<TimerId, Timer> timers;
    TimerId nextId = 1;
    std::uint64_t now = 0;
    bool onWallClock = false;
    std::chrono::steady_clock::time_point wallOrigin;
};

/** Engines post through one of these: what is posted after the engine is gone does not run. */
class LifetimeToken
{
public:
    LifetimeToken() : alive (std::make_shared<bool> (true)) {}
    ~LifetimeToken() { *alive = false; }
    LifetimeToken (const LifetimeToken&) = delete;
    LifetimeToken& operator= (const LifetimeToken&) = delete;

    SerialExecutor::Task guard (SerialExecutor::Task task) const
    {
        return [weak = std::weak_ptr<bool> (alive), task = std::move (task)]
        {
            if (auto a = weak.lock(); a && *a)
                task();
        };
    }

private:
    std::shared_ptr<bool> alive;
};
