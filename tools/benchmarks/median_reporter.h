// A console reporter that also keeps every repetition's time per benchmark and
// argument, so that a benchmark can print its figures beside its baseline as
// medians (which a busy machine disturbs less than means).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

class MedianReporter : public benchmark::ConsoleReporter
{
public:
    enum class Clock { Real, Cpu };

    explicit MedianReporter(Clock clock) : clock_(clock) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
            {
                continue;
            }
            const double time = clock_ == Clock::Real ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
            samples_[{run.run_name.function_name, std::stol(run.run_name.args)}].push_back(time);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median time of one benchmark at one argument; 0 when it did not run.
    double Median(const std::string& name, long argument) const
    {
        const auto found = samples_.find({name, argument});
        if (found == samples_.end() || found->second.empty())
        {
            return 0.0;
        }
        std::vector<double> times = found->second;
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }

private:
    Clock clock_;
    std::map<std::pair<std::string, long>, std::vector<double>> samples_;
};

// Runs the benchmarks the command line selects, then `printRatios` with the reporter.
template <typename PrintRatios>
int RunBenchmarksWithRatios(int argc, char** argv, MedianReporter::Clock clock, PrintRatios printRatios)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    MedianReporter reporter(clock);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
