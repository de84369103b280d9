// The streaming engine's per-URB audio work beside a bare loop over the same samples.
//
// One iteration is 1 ms of audio at the rate (one URB of 8 microframe packets):
//   Bare      the baseline: a plain loop that unpacks rate/1000 frames of 6 3-byte samples to
//             32-bit samples and packs them back, with nothing else;
//   Capture   what the capture completion does with a received URB: packet lengths checked,
//             frames unpacked into the capture period FIFO, periods committed; then the
//             periods are taken out as a client would (index only);
//   Playback  what the playback completion does for the next URB: packet table, offsets,
//             zeroed buffer, frames packed from the playback period FIFO, periods released;
//             the FIFO is kept full as a client would (index only).
// The engine runs in a virtual-time kernel for its pool; no bus is involved, so the figures
// are the engine's own CPU. After the usual output a table gives each way's time per 1 ms of
// audio (the median over --benchmark_repetitions) and its ratio to the baseline; the baseline
// does both directions, so "both ratio" (capture + playback against it) compares like with like.
#include <benchmark/benchmark.h>

#include "median_reporter.h"

#include "cntrldrv.h"
#include "kernel.h"
#include "sample_pack.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

constexpr long kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr ULONG kBufferSize = 256;

// An engine with its period FIFOs and one transfer context per direction, outside any bus.
class EngineUnderTest
{
public:
    explicit EngineUnderTest(ULONG rate) : transfers_(TRANSFER_BLOCK_BYTES, 0)
    {
        engine_ = CUsbCommon::Create(nullptr, nullptr, nullptr);
        engine_->TransferBuffers = transfers_.data();
        engine_->Settings.SampleRate = static_cast<LONG>(rate);
        engine_->Settings.BufferSize = kBufferSize;
        engine_->Settings.PlaybackUrbCount = 4;
        engine_->PrepareStreams();
        engine_->PlaybackMaxPacketFrames = 1024 / STREAM_WIRE_BYTES_PER_FRAME;

        pipe_.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(1);
        stream_.Engine = engine_;
        stream_.Pipe = &pipe_;
        urbBytes_.resize(GET_ISO_URB_SIZE(STREAM_PACKETS_PER_URB));
        context_.Stream = &stream_;
        context_.Urb = reinterpret_cast<PURB>(urbBytes_.data());
    }

    ~EngineUnderTest()
    {
        engine_->FreePeriodFifos();
        ExFreePoolWithTag(engine_, TAG_ENGINE);
    }

    CUsbCommon* Engine() { return engine_; }

    // A received capture URB: the rate's packet sizes, the wire bytes a fixed pattern.
    PTRANSFER_CONTEXT CaptureUrb()
    {
        context_.Buffer = transfers_.data() + PLAYBACK_BUFFER_COUNT * PLAYBACK_BUFFER_BYTES;
        struct _URB_ISOCH_TRANSFER* iso = &context_.Urb->UrbIsochronousTransfer;
        iso->NumberOfPackets = STREAM_PACKETS_PER_URB;
        for (ULONG i = 0; i < STREAM_PACKETS_PER_URB; i++)
        {
            iso->IsoPacket[i].Offset = i * CAPTURE_PACKET_BYTES;
            iso->IsoPacket[i].Length = engine_->NextPacketFrames[i] * STREAM_WIRE_BYTES_PER_FRAME;
            iso->IsoPacket[i].Status = USBD_STATUS_SUCCESS;
        }
        for (ULONG i = 0; i < CAPTURE_URB_BYTES; i++)
        {
            context_.Buffer[i] = static_cast<UCHAR>(i * 7);
        }
        return &context_;
    }

    PTRANSFER_CONTEXT PlaybackUrb()
    {
        context_.Buffer = transfers_.data();
        return &context_;
    }

private:
    std::vector<UCHAR> transfers_;
    std::vector<UCHAR> urbBytes_;
    CUsbCommon* engine_ = nullptr;
    USBD_PIPE_INFORMATION pipe_{};
    USB_STREAM stream_{};
    TRANSFER_CONTEXT context_{};
};

platform::Kernel& TheKernel()
{
    static platform::Kernel kernel;
    return kernel;
}

void Bare(benchmark::State& state)
{
    const ULONG frames = static_cast<ULONG>(state.range(0)) / 1000;
    std::vector<UCHAR> wire(frames * STREAM_WIRE_BYTES_PER_FRAME);
    std::vector<LONG> samples(frames * STREAM_CHANNELS);
    for (size_t i = 0; i < wire.size(); i++)
    {
        wire[i] = static_cast<UCHAR>(i * 7);
    }
    for (auto _ : state)
    {
        UnpackSamples24(samples.data(), wire.data(), frames * STREAM_CHANNELS);
        benchmark::ClobberMemory();
        PackSamples24(wire.data(), samples.data(), frames * STREAM_CHANNELS);
        benchmark::DoNotOptimize(wire.data());
        benchmark::ClobberMemory();
    }
}

void Capture(benchmark::State& state)
{
    TheKernel();
    EngineUnderTest test(static_cast<ULONG>(state.range(0)));
    CUsbCommon* engine = test.Engine();
    PTRANSFER_CONTEXT context = test.CaptureUrb();
    for (auto _ : state)
    {
        engine->UnpackCaptureUrb(context);
        FifoAdvanceRead(&engine->CaptureFifo, FifoReadAvailable(&engine->CaptureFifo));
        benchmark::ClobberMemory();
    }
    if (engine->Counters.CaptureFramesDropped != 0)
    {
        state.SkipWithError("capture frames dropped");
    }
}

void Playback(benchmark::State& state)
{
    TheKernel();
    EngineUnderTest test(static_cast<ULONG>(state.range(0)));
    CUsbCommon* engine = test.Engine();
    PTRANSFER_CONTEXT context = test.PlaybackUrb();
    for (auto _ : state)
    {
        FifoAdvanceWrite(&engine->PlaybackFifo, FifoWriteAvailable(&engine->PlaybackFifo));
        engine->FillPlaybackUrb(context, 0);
        benchmark::DoNotOptimize(context->Buffer);
        benchmark::ClobberMemory();
    }
    if (engine->Counters.PlaybackUnderruns != 0)
    {
        state.SkipWithError("playback underrun");
    }
}

void Rates(benchmark::internal::Benchmark* benchmark)
{
    for (long rate : kRates)
    {
        benchmark->Arg(rate);
    }
}

BENCHMARK(Bare)->Apply(Rates)->Unit(benchmark::kNanosecond);
BENCHMARK(Capture)->Apply(Rates)->Unit(benchmark::kNanosecond);
BENCHMARK(Playback)->Apply(Rates)->Unit(benchmark::kNanosecond);

// The table of medians beside the bare unpack-and-pack loop.
void PrintRatios(const MedianReporter& reporter)
{
    printf("\nStreaming engine, 6 channels, period %lu frames: CPU per 1 ms of audio (median)\n",
           static_cast<unsigned long>(kBufferSize));
    printf("%7s %7s %8s %11s %7s %12s %7s %12s\n", "rate", "frames", "bare ns", "capture ns", "ratio",
           "playback ns", "ratio", "both ratio");
    for (long rate : kRates)
    {
        const double baseline = reporter.Median("Bare", rate);
        const double capture = reporter.Median("Capture", rate);
        const double playback = reporter.Median("Playback", rate);
        if (baseline <= 0.0)
        {
            continue;
        }
        printf("%7ld %7ld %8.1f %11.1f %7.2f %12.1f %7.2f %12.2f\n", rate, rate / 1000, baseline, capture,
               capture / baseline, playback, playback / baseline, (capture + playback) / baseline);
    }
}

} // namespace

int main(int argc, char** argv)
{
    return RunBenchmarksWithRatios(argc, argv, MedianReporter::Clock::Cpu, PrintRatios);
}
