// FRAME_FIFO copy cost beside a plain memcpy of the same bytes.
//
// Each iteration moves one chunk of stereo frames (the WaveRT format, 8 bytes a frame) into a
// FIFO of FRAME_FIFO_LENGTH frames and out again, three ways:
//   Memcpy       the baseline: memcpy of the same bytes to and from the same places in storage
//                of the same size, split at its end like the FIFO's copies, without any index;
//   FifoCopy     FifoWrite then FifoRead;
//   FifoRegions  FifoGetWriteRegions, memcpy, FifoAdvanceWrite, then the same on the read side.
// The indices start 13 frames in, so that chunks sometimes split at the end of the storage as
// they do in the drivers. After the usual output a table gives each way's time per chunk (the
// median over --benchmark_repetitions) and its ratio to the baseline.
#include <benchmark/benchmark.h>

#include "median_reporter.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "frame_fifo.h"

namespace
{

constexpr int32_t kFrameSize = 8;
constexpr int32_t kStartFrame = 13;

struct Frames
{
    explicit Frames(int32_t count) : Bytes(static_cast<size_t>(count) * kFrameSize, 0x5A) {}
    std::vector<uint8_t> Bytes;
    uint8_t* Data() { return Bytes.data(); }
};

class FifoUnderTest
{
public:
    FifoUnderTest() : storage_(FRAME_FIFO_LENGTH)
    {
        FifoInit(&fifo_, kFrameSize, FRAME_FIFO_LENGTH, storage_.Data(), 2, 4, 1);
        fifo_.WriteIndex = kStartFrame;
        fifo_.ReadIndex = kStartFrame;
    }
    PFRAME_FIFO Fifo() { return &fifo_; }

private:
    Frames storage_;
    FRAME_FIFO fifo_;
};

void SetBytes(benchmark::State& state, int32_t chunk)
{
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(chunk) * kFrameSize);
}

void Memcpy(benchmark::State& state)
{
    const int32_t chunk = static_cast<int32_t>(state.range(0));
    Frames storage(FRAME_FIFO_LENGTH);
    Frames source(chunk);
    Frames destination(chunk);
    int32_t position = kStartFrame;
    for (auto _ : state)
    {
        // The same bytes at the same places as the FIFO copies them, without any index.
        const int32_t first = chunk < FRAME_FIFO_LENGTH - position ? chunk : FRAME_FIFO_LENGTH - position;
        const size_t firstBytes = static_cast<size_t>(first) * kFrameSize;
        const size_t secondBytes = static_cast<size_t>(chunk - first) * kFrameSize;
        uint8_t* slot = storage.Data() + static_cast<size_t>(position) * kFrameSize;
        memcpy(slot, source.Data(), firstBytes);
        memcpy(storage.Data(), source.Data() + firstBytes, secondBytes);
        benchmark::ClobberMemory();
        memcpy(destination.Data(), slot, firstBytes);
        memcpy(destination.Data() + firstBytes, storage.Data(), secondBytes);
        position = (position + chunk) & (FRAME_FIFO_LENGTH - 1);
        benchmark::DoNotOptimize(destination.Data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, chunk);
}

void FifoCopy(benchmark::State& state)
{
    const int32_t chunk = static_cast<int32_t>(state.range(0));
    FifoUnderTest fifo;
    Frames source(chunk);
    Frames destination(chunk);
    for (auto _ : state)
    {
        int32_t moved = FifoWrite(fifo.Fifo(), source.Data(), chunk);
        benchmark::ClobberMemory();
        moved += FifoRead(fifo.Fifo(), destination.Data(), chunk);
        benchmark::DoNotOptimize(moved);
        benchmark::DoNotOptimize(destination.Data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, chunk);
}

void FifoRegions(benchmark::State& state)
{
    const int32_t chunk = static_cast<int32_t>(state.range(0));
    FifoUnderTest fifo;
    Frames source(chunk);
    Frames destination(chunk);
    for (auto _ : state)
    {
        void* first;
        void* second;
        int32_t firstCount;
        int32_t secondCount;
        int32_t count = FifoGetWriteRegions(fifo.Fifo(), chunk, &first, &firstCount, &second, &secondCount);
        memcpy(first, source.Data(), static_cast<size_t>(firstCount) * kFrameSize);
        if (secondCount != 0)
        {
            memcpy(second, source.Data() + static_cast<size_t>(firstCount) * kFrameSize,
                   static_cast<size_t>(secondCount) * kFrameSize);
        }
        FifoAdvanceWrite(fifo.Fifo(), count);
        benchmark::ClobberMemory();

        count = FifoGetReadRegions(fifo.Fifo(), chunk, &first, &firstCount, &second, &secondCount);
        memcpy(destination.Data(), first, static_cast<size_t>(firstCount) * kFrameSize);
        if (secondCount != 0)
        {
            memcpy(destination.Data() + static_cast<size_t>(firstCount) * kFrameSize, second,
                   static_cast<size_t>(secondCount) * kFrameSize);
        }
        FifoAdvanceRead(fifo.Fifo(), count);
        benchmark::DoNotOptimize(destination.Data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, chunk);
}

BENCHMARK(Memcpy)->RangeMultiplier(2)->Range(32, 2048)->Unit(benchmark::kNanosecond);
BENCHMARK(FifoCopy)->RangeMultiplier(2)->Range(32, 2048)->Unit(benchmark::kNanosecond);
BENCHMARK(FifoRegions)->RangeMultiplier(2)->Range(32, 2048)->Unit(benchmark::kNanosecond);

// The table of medians beside the memcpy baseline.
void PrintRatios(const MedianReporter& reporter)
{
    printf("\nFRAME_FIFO, stereo frames of %d bytes, one chunk in and out per iteration (real time, median)\n",
           kFrameSize);
    printf("%7s %8s %11s %13s %7s %16s %7s\n", "frames", "bytes", "memcpy ns", "FifoCopy ns", "ratio",
           "FifoRegions ns", "ratio");
    for (long chunk = 32; chunk <= 2048; chunk *= 2)
    {
        const double baseline = reporter.Median("Memcpy", chunk);
        const double copy = reporter.Median("FifoCopy", chunk);
        const double regions = reporter.Median("FifoRegions", chunk);
        if (baseline <= 0.0)
        {
            continue;
        }
        printf("%7ld %8ld %11.1f %13.1f %7.2f %16.1f %7.2f\n", chunk, 2 * chunk * kFrameSize, baseline, copy,
               copy / baseline, regions, regions / baseline);
    }
}

} // namespace

int main(int argc, char** argv)
{
    return RunBenchmarksWithRatios(argc, argv, MedianReporter::Clock::Real, PrintRatios);
}
