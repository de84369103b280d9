#include "serial_executor.h"

#include <algorithm>
#include <chrono>

SerialExecutor::SerialExecutor() = default;

void SerialExecutor::post (Task task)
{
    {
        std::lock_guard<std::mutex> g (lock);
        posted.push_back (std::move (task));
    }
    wake.notify_all();
}

SerialExecutor::TimerId SerialExecutor::createTimer (Task onTick)
{
    const TimerId id = nextId++;
    timers[id].onTick = std::move (onTick);
    return id;
}

void SerialExecutor::destroyTimer (TimerId id)
{
    timers.erase (id);
}

std::uint64_t SerialExecutor::nowUs() const noexcept
{
    if (! onWallClock)
        return now;

    // A task may run long on the wall clock: a timer started in it counts from now, not from its start.
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds> (std::chrono::steady_clock::now() - wallOrigin);
    return std::max<std::uint64_t> (now, static_cast<std::uint64_t> (elapsed.count()));
}

void SerialExecutor::startTimer (TimerId id, int intervalMs)
{
    if (auto t = timers.find (id); t != timers.end())
    {
        t->second.intervalMs = intervalMs < 1 ? 1 : intervalMs;
        t->second.dueUs = nowUs() + static_cast<std::uint64_t> (t->second.intervalMs) * 1000;
        t->second.running = true;
    }
}

void SerialExecutor::stopTimer (TimerId id)
{
    if (auto t = timers.find (id); t != timers.end())
        t->second.running = false;
}

bool SerialExecutor::isTimerRunning (TimerId id) const
{
    auto t = timers.find (id);
    return t != timers.end() && t->second.running;
}

int SerialExecutor::getTimerInterval (TimerId id) const
{
    auto t = timers.find (id);
    return t != timers.end() && t->second.running ? t->second.intervalMs : 0;
}

bool SerialExecutor::hasPosted() const
{
    std::lock_guard<std::mutex> g (lock);
    return ! posted.empty();
}

bool SerialExecutor::runPosted()
{
    bool ran = false;

    for (;;)
    {
        Task task;
        {
            std::lock_guard<std::mutex> g (lock);

            if (posted.empty())
                return ran;

            task = std::move (posted.front());
            posted.pop_front();
        }
        task();
        ran = true;
    }
}

std::uint64_t SerialExecutor::nextDueUs() const
{
    std::uint64_t next = UINT64_MAX;

    for (const auto& [id, t] : timers)
        if (t.running && t.dueUs < next)
            next = t.dueUs;

    return next;
}

void SerialExecutor::advanceTo (std::uint64_t t)
{
    runPosted();

    for (;;)
    {
        const std::uint64_t due = nextDueUs();

        if (due > t)
            break;

        now = due > now ? due : now;

        // The earliest timer, lowest id first among equals.
        for (auto& [id, timer] : timers)
        {
            if (timer.running && timer.dueUs == due)
            {
                timer.dueUs += static_cast<std::uint64_t> (timer.intervalMs) * 1000;
                const TimerId fired = id;
                auto tick = timers[fired].onTick;
                tick();
                break;
            }
        }

        runPosted();
    }

    now = t > now ? t : now;
}

void SerialExecutor::runOnWallClock()
{
    using namespace std::chrono;
    const auto origin = steady_clock::now() - microseconds (now);
    wallOrigin = origin;
    onWallClock = true;

    for (;;)
    {
        {
            std::unique_lock<std::mutex> g (lock);

            if (stopping)
                return;

            const std::uint64_t due = nextDueUs();
            const auto until = due == UINT64_MAX ? steady_clock::now() + milliseconds (50)
                                                 : origin + microseconds (due);
            wake.wait_until (g, until, [this] { return stopping || ! posted.empty(); });

            if (stopping)
                return;
        }

        const auto elapsed = duration_cast<microseconds> (steady_clock::now() - origin).count();
        advanceTo (static_cast<std::uint64_t> (elapsed));
    }
}

void SerialExecutor::stop()
{
    {
        std::lock_guard<std::mutex> g (lock);
        stopping = true;
    }
    wake.notify_all();
}
