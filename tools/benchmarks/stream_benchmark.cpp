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
//             the FIFO is kept full as a client would (index only);
//   Floor     what the mixed path cannot do without, with the plainest loops: each wire sample
//             unpacked straight into the two capture clients of its channel (an ASIO ring and
//             a WaveRT FIFO column, the busy clients' sizes) and each output sample the plain
//             sum of its two playback clients packed straight into wire bytes; no period FIFO,
//             meter, saturation or routing. It moves the bytes the mixed path must move by
//             nature: the wire bytes and every client's samples once;
//   CaptureMixed, PlaybackMixed
//             the same with the client slots busy: ASIO with 6 inputs and 6 outputs, three
//             WaveRT stereo pairs each way, metering on and routing active (a WaveRT pair
//             into two ASIO inputs, a hardware input into a WaveRT capture channel, the
//             virtual pair 3-4 onto outputs 1-2); every complete capture period is handed to
//             the clients and every playback period mixed from them. The clients keep their
//             FIFOs and rings drained and full (index only).
// The engine runs in a virtual-time kernel for its pool; no bus is involved, so the figures
// are the engine's own CPU. After the usual output a table gives each way's time per 1 ms of
// audio (the median over --benchmark_repetitions) and its ratio to the baseline; the baseline
// does both directions, so "both ratio" (capture + playback against it) compares like with like.
// A last table gives the bytes each loop moves per 1 ms and the rate it moves them at.
#include <benchmark/benchmark.h>

#include "median_reporter.h"

#include "asio_ring.h"
#include "cntrldrv.h"
#include "kernel.h"
#include "sample_pack.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

constexpr long kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr ULONG kBufferSize = 256;
// What the mixed path may cost, both ways together, against the bare loop; and the work one
// completion may do at the 99.9th percentile (Windows allows a DPC 100 us for every driver of
// the machine together).
constexpr double kRatioTarget = 2.0;
constexpr double kCompletionTargetUs = 20.0;
// The mixed benchmarks serve the clients once every so many iterations (1 ms of audio each):
// 8 ms at 192 kHz is well inside the smallest client buffer (an ASIO ring of 8,192 samples).
constexpr unsigned kServeEvery = 8;

// An engine with its period FIFOs and one transfer context per direction, outside any bus.
class EngineUnderTest
{
public:
    explicit EngineUnderTest(ULONG rate, ULONG bufferSize = kBufferSize) : transfers_(TRANSFER_BLOCK_BYTES, 0)
    {
        engine_ = CUsbCommon::Create(nullptr, nullptr, nullptr);
        engine_->TransferBuffers = transfers_.data();
        engine_->Settings.SampleRate = static_cast<LONG>(rate);
        engine_->Settings.BufferSize = static_cast<LONG>(bufferSize);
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

// Every client slot busy: ASIO 6/6, three WaveRT pairs both ways, routes active.
class BusyClients
{
public:
    explicit BusyClients(CUsbCommon* engine) : engine_(engine)
    {
        engine_->StatusPage = &page_;
        page_.MeteringEnabled = 1;
        engine_->Router.AllocateLoopbackBuffers();
        for (ULONG k = 0; k < STREAM_CHANNELS; k++)
        {
            for (ULONG direction = 0; direction < CLIENT_DIRECTIONS; direction++)
            {
                std::vector<LONG>& memory = rings_[direction][k];
                memory.assign(sizeof(ASIO_RING_HEADER) / sizeof(LONG) + ASIO_RING_CAPACITY, 0);
                PASIO_RING_HEADER header = reinterpret_cast<PASIO_RING_HEADER>(memory.data());
                AsioRingInit(sizeof(ASIO_RING_HEADER), header, sizeof(LONG), ASIO_RING_CAPACITY);
                engine_->Router.PublishRing(CLIENT_SLOT_ASIO, direction, k, header, sizeof(ASIO_RING_HEADER),
                                            header->Capacity, sizeof(LONG));
            }
        }
        for (ULONG pair = 0; pair < 3; pair++)
        {
            for (ULONG direction = 0; direction < CLIENT_DIRECTIONS; direction++)
            {
                std::vector<LONG>& storage = fifoStorage_[direction][pair];
                storage.assign(2 * FRAME_FIFO_LENGTH, 0);
                PFRAME_FIFO fifo = &fifos_[direction][pair];
                FifoInit(fifo, 2 * sizeof(LONG), FRAME_FIFO_LENGTH, storage.data(), 2, sizeof(LONG), 1);
                engine_->Router.AttachFifo(CLIENT_SLOT_WAVERT, direction, 2 * pair, 2 * pair + 2, fifo);
            }
        }
        for (ULONG k = 0; k < STREAM_CHANNELS; k++)
        {
            engine_->Router.SwitchChannel(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, k, TRUE);
            engine_->Router.SwitchChannel(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, k, TRUE);
        }
        engine_->Router.SetAsioMasks(0x3F, 0x3F);
        // WaveRT outputs 3-4 into ASIO inputs 5-6; hardware input 1 into WaveRT capture 2.
        for (ULONG k = 0; k < 2; k++)
        {
            engine_->Settings.Routes[2 + k] = VIREO_ROUTE_ENTRY{1, 0, CLIENT_SLOT_ASIO, 0, static_cast<int32_t>(4 + k), 0, 0};
            engine_->Settings.Routes[CLIENT_SLOT_ASIO * CNTRL_CHANNELS + 4 + k].InAct = 1;
        }
        engine_->Settings.Routes[CLIENT_SLOT_PHYSICAL * CNTRL_CHANNELS] = VIREO_ROUTE_ENTRY{1, 0, CLIENT_SLOT_WAVERT, 0, 1, 0, 0};
        engine_->Settings.Routes[1].InAct = 1;
        engine_->Settings.MixVirtual12 = 1;
    }

    ~BusyClients()
    {
        for (ULONG k = 0; k < STREAM_CHANNELS; k++)
        {
            engine_->Router.SwitchChannel(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_OUTPUT, k, FALSE);
            engine_->Router.SwitchChannel(CLIENT_SLOT_WAVERT, CLIENT_DIRECTION_INPUT, k, FALSE);
        }
        engine_->Router.SetAsioMasks(0, 0);
        for (ULONG direction = 0; direction < CLIENT_DIRECTIONS; direction++)
        {
            engine_->Router.DetachFifo(CLIENT_SLOT_WAVERT, direction, 0, STREAM_CHANNELS);
        }
        engine_->Router.WithdrawAllRings();
        engine_->Router.FreeLoopbackBuffers();
        engine_->StatusPage = nullptr;
    }

    // The clients' side, by index only: capture buffers emptied, playback buffers full.
    void Serve()
    {
        for (ULONG pair = 0; pair < 3; pair++)
        {
            FifoAdvanceRead(&fifos_[CLIENT_DIRECTION_INPUT][pair], FifoReadAvailable(&fifos_[CLIENT_DIRECTION_INPUT][pair]));
            FifoAdvanceWrite(&fifos_[CLIENT_DIRECTION_OUTPUT][pair], FifoWriteAvailable(&fifos_[CLIENT_DIRECTION_OUTPUT][pair]));
        }
        for (ULONG k = 0; k < STREAM_CHANNELS; k++)
        {
            PASIO_RING_HEADER in = reinterpret_cast<PASIO_RING_HEADER>(rings_[CLIENT_DIRECTION_INPUT][k].data());
            PASIO_RING_HEADER out = reinterpret_cast<PASIO_RING_HEADER>(rings_[CLIENT_DIRECTION_OUTPUT][k].data());
            AsioRingAdvanceRead(in, AsioRingFill(in));
            AsioRingAdvanceWrite(out, static_cast<int32_t>(out->Capacity) - AsioRingFill(out));
        }
    }

private:
    CUsbCommon* engine_;
    CNTRL_STATUS_PAGE page_{};
    std::vector<LONG> rings_[CLIENT_DIRECTIONS][STREAM_CHANNELS];
    std::vector<LONG> fifoStorage_[CLIENT_DIRECTIONS][3];
    FRAME_FIFO fifos_[CLIENT_DIRECTIONS][3]{};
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

// The busy clients' buffers for the floor: per direction an ASIO ring per channel and a stereo
// WaveRT FIFO per pair of channels, of the clients' sizes, each walked from where the last
// millisecond left it as the clients' buffers are.
class DirectClients
{
public:
    DirectClients()
    {
        for (ULONG direction = 0; direction < CLIENT_DIRECTIONS; direction++)
        {
            for (ULONG k = 0; k < STREAM_CHANNELS; k++)
            {
                rings_[direction][k].assign(ASIO_RING_CAPACITY, static_cast<LONG>(k << 20));
            }
            for (ULONG pair = 0; pair < STREAM_CHANNELS / 2; pair++)
            {
                fifos_[direction][pair].assign(2 * FRAME_FIFO_LENGTH, static_cast<LONG>(pair << 20));
            }
        }
    }

    // Frames wire frames into the capture clients, and the playback clients' sum into Frames
    // wire frames.
    void Capture(const UCHAR* wire, ULONG frames)
    {
        for (ULONG i = 0; i < frames; i++)
        {
            const ULONG ring = (ringPosition_ + i) % ASIO_RING_CAPACITY;
            const ULONG fifo = (fifoPosition_ + i) % FRAME_FIFO_LENGTH;
            for (ULONG k = 0; k < STREAM_CHANNELS; k++)
            {
                const UCHAR* sample = wire + i * STREAM_WIRE_BYTES_PER_FRAME + k * STREAM_WIRE_BYTES_PER_SAMPLE;
                const LONG x = static_cast<LONG>((static_cast<ULONG>(sample[0]) << 8) |
                                                 (static_cast<ULONG>(sample[1]) << 16) |
                                                 (static_cast<ULONG>(sample[2]) << 24));
                rings_[CLIENT_DIRECTION_INPUT][k][ring] = x;
                fifos_[CLIENT_DIRECTION_INPUT][k / 2][2 * fifo + k % 2] = x;
            }
        }
        Advance(frames);
    }

    void Playback(UCHAR* wire, ULONG frames)
    {
        for (ULONG i = 0; i < frames; i++)
        {
            const ULONG ring = (ringPosition_ + i) % ASIO_RING_CAPACITY;
            const ULONG fifo = (fifoPosition_ + i) % FRAME_FIFO_LENGTH;
            for (ULONG k = 0; k < STREAM_CHANNELS; k++)
            {
                const ULONG y = static_cast<ULONG>(rings_[CLIENT_DIRECTION_OUTPUT][k][ring]) +
                                static_cast<ULONG>(fifos_[CLIENT_DIRECTION_OUTPUT][k / 2][2 * fifo + k % 2]);
                UCHAR* sample = wire + i * STREAM_WIRE_BYTES_PER_FRAME + k * STREAM_WIRE_BYTES_PER_SAMPLE;
                sample[0] = static_cast<UCHAR>(y >> 8);
                sample[1] = static_cast<UCHAR>(y >> 16);
                sample[2] = static_cast<UCHAR>(y >> 24);
            }
        }
        Advance(frames);
    }

private:
    void Advance(ULONG frames)
    {
        ringPosition_ = (ringPosition_ + frames) % ASIO_RING_CAPACITY;
        fifoPosition_ = (fifoPosition_ + frames) % FRAME_FIFO_LENGTH;
    }

    std::vector<LONG> rings_[CLIENT_DIRECTIONS][STREAM_CHANNELS];
    std::vector<LONG> fifos_[CLIENT_DIRECTIONS][STREAM_CHANNELS / 2];
    ULONG ringPosition_ = 0;
    ULONG fifoPosition_ = 0;
};

// Both directions, as the baseline does them.
void Floor(benchmark::State& state)
{
    const ULONG frames = static_cast<ULONG>(state.range(0)) / 1000;
    std::vector<UCHAR> wire(frames * STREAM_WIRE_BYTES_PER_FRAME);
    DirectClients clients;
    for (size_t i = 0; i < wire.size(); i++)
    {
        wire[i] = static_cast<UCHAR>(i * 7);
    }
    for (auto _ : state)
    {
        clients.Capture(wire.data(), frames);
        benchmark::ClobberMemory();
        clients.Playback(wire.data(), frames);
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

// What a capture completion does with a received URB: unpack, then every complete period
// handed to the clients.
void CaptureCompletion(CUsbCommon* engine, PTRANSFER_CONTEXT context)
{
    PVOID first;
    PVOID second;
    int32_t firstCount;
    int32_t secondCount;
    engine->UnpackCaptureUrb(context);
    while (FifoGetReadRegions(&engine->CaptureFifo, 1, &first, &firstCount, &second, &secondCount) == 1)
    {
        engine->Router.DistributeCapture(static_cast<const LONG*>(first), engine->StreamBufferSize, engine->StatusPage);
        FifoAdvanceRead(&engine->CaptureFifo, 1);
    }
}

// The capture completion's work with every client slot busy.
void CaptureMixed(benchmark::State& state)
{
    TheKernel();
    EngineUnderTest test(static_cast<ULONG>(state.range(0)));
    CUsbCommon* engine = test.Engine();
    BusyClients clients(engine);
    PTRANSFER_CONTEXT context = test.CaptureUrb();
    unsigned iteration = 0;
    for (auto _ : state)
    {
        CaptureCompletion(engine, context);
        if (++iteration % kServeEvery == 0)
        {
            clients.Serve();
        }
        benchmark::ClobberMemory();
    }
    if (engine->Counters.CaptureFramesDropped != 0)
    {
        state.SkipWithError("capture frames dropped");
    }
}

// The playback completion's work with every client slot busy: periods mixed as the URB needs
// them, then packed.
void PlaybackMixed(benchmark::State& state)
{
    TheKernel();
    EngineUnderTest test(static_cast<ULONG>(state.range(0)));
    CUsbCommon* engine = test.Engine();
    BusyClients clients(engine);
    PTRANSFER_CONTEXT context = test.PlaybackUrb();
    unsigned iteration = 0;
    for (auto _ : state)
    {
        if (iteration++ % kServeEvery == 0)
        {
            clients.Serve();
        }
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
BENCHMARK(Floor)->Apply(Rates)->Unit(benchmark::kNanosecond);
BENCHMARK(Capture)->Apply(Rates)->Unit(benchmark::kNanosecond);
BENCHMARK(Playback)->Apply(Rates)->Unit(benchmark::kNanosecond);
BENCHMARK(CaptureMixed)->Apply(Rates)->Unit(benchmark::kNanosecond);
BENCHMARK(PlaybackMixed)->Apply(Rates)->Unit(benchmark::kNanosecond);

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

    printf("\nWith every client slot busy (ASIO 6/6, three WaveRT pairs, routing, metering):\n");
    printf("%7s %8s %11s %7s %12s %7s %12s\n", "rate", "bare ns", "capture ns", "ratio", "playback ns", "ratio",
           "both ratio");
    for (long rate : kRates)
    {
        const double baseline = reporter.Median("Bare", rate);
        const double capture = reporter.Median("CaptureMixed", rate);
        const double playback = reporter.Median("PlaybackMixed", rate);
        if (baseline <= 0.0)
        {
            continue;
        }
        printf("%7ld %8.1f %11.1f %7.2f %12.1f %7.2f %12.2f\n", rate, baseline, capture, capture / baseline,
               playback, playback / baseline, (capture + playback) / baseline);
    }
    printf("\nWhere the mixed path's time goes, ns per 1 ms of audio (x the bare loop):\n");
    printf("%7s %17s %17s %17s %17s\n", "rate", "unpack to FIFO", "hand-over", "mix", "pack from FIFO");
    for (long rate : kRates)
    {
        const double baseline = reporter.Median("Bare", rate);
        const double unpack = reporter.Median("Capture", rate);
        const double handOver = reporter.Median("CaptureMixed", rate) - unpack;
        const double pack = reporter.Median("Playback", rate);
        const double mix = reporter.Median("PlaybackMixed", rate) - pack;
        if (baseline <= 0.0 || unpack <= 0.0 || pack <= 0.0)
        {
            continue;
        }
        printf("%7ld %9.1f (%4.2fx) %9.1f (%4.2fx) %9.1f (%4.2fx) %9.1f (%4.2fx)\n", rate, unpack, unpack / baseline,
               handOver, handOver / baseline, mix, mix / baseline, pack, pack / baseline);
    }
    for (long rate : {48000L, 192000L})
    {
        const double baseline = reporter.Median("Bare", rate);
        const double both = reporter.Median("CaptureMixed", rate) + reporter.Median("PlaybackMixed", rate);
        if (baseline > 0.0 && both > 0.0)
        {
            printf("mixed path at %ld Hz, both ways: %.2fx the bare loop (target at most %.1fx): %s\n", rate,
                   both / baseline, kRatioTarget, both / baseline <= kRatioTarget ? "met" : "NOT met");
        }
    }
}

// Bytes moved per frame, both ways together. The baseline: wire bytes read and unpacked into
// 32-bit samples, which are read and packed into wire bytes. The floor (the mixed path by
// nature): wire bytes read and each sample written into both its capture clients; both
// playback clients' samples read and wire bytes written.
constexpr ULONG kBareBytesPerFrame = 2 * (STREAM_WIRE_BYTES_PER_FRAME + STREAM_PERIOD_BYTES_PER_FRAME);
constexpr ULONG kFloorBytesPerFrame = 2 * (STREAM_WIRE_BYTES_PER_FRAME + 2 * STREAM_PERIOD_BYTES_PER_FRAME);

void PrintFloor(const MedianReporter& reporter)
{
    printf("\nBytes moved per 1 ms of audio, both ways, and the rate they move at (median):\n");
    printf("%7s %10s %8s %9s %11s %9s %10s %11s %9s %12s\n", "rate", "bare B", "bare ns", "bare GB/s", "floor B",
           "floor ns", "floor GB/s", "floor/bare", "mixed ns", "mixed/floor");
    for (long rate : kRates)
    {
        const double baseline = reporter.Median("Bare", rate);
        const double floor = reporter.Median("Floor", rate);
        const double mixed = reporter.Median("CaptureMixed", rate) + reporter.Median("PlaybackMixed", rate);
        const unsigned long frames = static_cast<unsigned long>(rate / 1000);
        if (baseline <= 0.0 || floor <= 0.0)
        {
            continue;
        }
        printf("%7ld %10lu %8.1f %9.2f %11lu %9.1f %10.2f %11.2f %9.1f %12.2f\n", rate, frames * kBareBytesPerFrame,
               baseline, frames * kBareBytesPerFrame / baseline, frames * kFloorBytesPerFrame, floor,
               frames * kFloorBytesPerFrame / floor, floor / baseline, mixed, mixed > 0.0 ? mixed / floor : 0.0);
    }
}

// The work inside single completions, each timed on its own. The same sequence of Count
// completions per direction, with every client slot busy and the clients served between
// completions (untimed), runs Runs times from the same start; each completion's figure is its
// fastest run. The engine does the same work for completion i in every run, while what else the
// machine does (preemption, interrupts, a busy neighbour) lands on different completions, so
// the per-completion minimum keeps the engine's own worst cases (the completions that carry a
// whole period) and drops the machine's.
struct CompletionFigures
{
    double p999Us[CLIENT_DIRECTIONS];
    double maxUs[CLIENT_DIRECTIONS];
};

double Percentile(std::vector<double> times, double fraction)
{
    std::sort(times.begin(), times.end());
    const size_t index = std::min(times.size() - 1, static_cast<size_t>(fraction * static_cast<double>(times.size())));
    return times[index];
}

CompletionFigures TimeCompletions(ULONG rate, ULONG bufferSize, unsigned count, int runs)
{
    using Clock = std::chrono::steady_clock;
    TheKernel();
    CompletionFigures figures{};
    for (ULONG direction = 0; direction < CLIENT_DIRECTIONS; direction++)
    {
        std::vector<double> fastest(count, 1e30);
        for (int run = 0; run < runs; run++)
        {
            EngineUnderTest test(rate, bufferSize);
            CUsbCommon* engine = test.Engine();
            BusyClients clients(engine);
            PTRANSFER_CONTEXT context = direction == CLIENT_DIRECTION_INPUT ? test.CaptureUrb() : test.PlaybackUrb();
            for (unsigned i = 0; i < count; i++)
            {
                clients.Serve();
                const Clock::time_point start = Clock::now();
                if (direction == CLIENT_DIRECTION_INPUT)
                {
                    CaptureCompletion(engine, context);
                }
                else
                {
                    engine->FillPlaybackUrb(context, 0);
                }
                benchmark::ClobberMemory();
                const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                fastest[i] = std::min(fastest[i], us);
            }
        }
        figures.p999Us[direction] = Percentile(fastest, 0.999);
        figures.maxUs[direction] = *std::max_element(fastest.begin(), fastest.end());
    }
    return figures;
}

void PrintCompletionTimes()
{
    constexpr unsigned kCompletions = 4000;
    constexpr int kRuns = 7;
    printf("\nWork per completion with every client slot busy, microseconds (%u completions, each its fastest of %d runs)\n",
           kCompletions, kRuns);
    printf("%7s %7s %14s %12s %15s %13s\n", "rate", "buffer", "capture p99.9", "capture max", "playback p99.9",
           "playback max");
    bool met = true;
    for (ULONG rate : {48000UL, 192000UL})
    {
        for (ULONG bufferSize : {32UL, 256UL})
        {
            const CompletionFigures figures = TimeCompletions(rate, bufferSize, kCompletions, kRuns);
            printf("%7lu %7lu %14.2f %12.2f %15.2f %13.2f\n", static_cast<unsigned long>(rate),
                   static_cast<unsigned long>(bufferSize), figures.p999Us[CLIENT_DIRECTION_INPUT],
                   figures.maxUs[CLIENT_DIRECTION_INPUT], figures.p999Us[CLIENT_DIRECTION_OUTPUT],
                   figures.maxUs[CLIENT_DIRECTION_OUTPUT]);
            met = met && figures.p999Us[CLIENT_DIRECTION_INPUT] <= kCompletionTargetUs &&
                  figures.p999Us[CLIENT_DIRECTION_OUTPUT] <= kCompletionTargetUs;
        }
    }
    printf("p99.9 target at most %.0f us per completion: %s\n", kCompletionTargetUs, met ? "met" : "NOT met");
}

} // namespace

int main(int argc, char** argv)
{
    return RunBenchmarksWithRatios(argc, argv, MedianReporter::Clock::Cpu, [](const MedianReporter& reporter) {
        PrintRatios(reporter);
        PrintFloor(reporter);
        PrintCompletionTimes();
    });
}
