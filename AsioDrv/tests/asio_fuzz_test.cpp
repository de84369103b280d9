// Lumoi2Asio's methods called by a hostile host: seeded random calls with
// null pointers, channel numbers out of range and repeated, buffer infos of
// every count, buffer sizes and rates no device has, callbacks missing, and
// the calls out of order (start before createBuffers, dispose twice). The
// driver must answer every call without a crash, a sanitizer or verifier
// report, or a write outside what the call gives it; afterwards nothing is
// left in the process or the kernel, and a well-behaved host streams.
// LUMO_FUZZ_CALLS sets the calls (100,000 unless set); LUMO_FUZZ_SEED
// repeats a run whose seed a failure printed.
#include "asio_stream_fixture.h"

#include "ks_fuzz.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

namespace asiotest {
namespace {

using platform::ksfuzz::FuzzCalls;
using platform::ksfuzz::FuzzSeed;

struct FuzzFigures {
    size_t calls = 0;
    ~FuzzFigures() { std::printf("fuzz: %zu hostile calls of the ASIO driver's methods\n", calls); }
};

FuzzFigures& Figures()
{
    static FuzzFigures figures;
    return figures;
}

constexpr UCHAR kPattern = 0x5A;

// A host's output record inside guard bands: what the driver may write is
// the record, nothing either side.
template <typename T>
struct Guarded {
    UCHAR before[32];
    T value;
    UCHAR after[32];

    Guarded()
    {
        std::memset(this, kPattern, sizeof(*this));
    }
    bool GuardsIntact() const
    {
        for (size_t i = 0; i < sizeof(before); ++i) {
            if (before[i] != kPattern || after[i] != kPattern) {
                return false;
            }
        }
        return true;
    }
};

// The callbacks a hostile host hands over: each may be missing.
std::atomic<uint64_t> g_switches{0};
void OnSwitch(long, ASIOBool) { ++g_switches; }
void OnRate(ASIOSampleRate) {}
long OnMessage(long selector, long, void*, double*)
{
    return selector == kAsioSelectorSupported ? 1 : 0;
}
ASIOTime* OnSwitchTimeInfo(ASIOTime*, long, ASIOBool)
{
    ++g_switches;
    return nullptr;
}

class AsioFuzzTest : public AsioStreamTest {
protected:
    double RandomRate(std::mt19937& random)
    {
        static const double kRates[] = {44100,
                                        48000,
                                        96000,
                                        0,
                                        -48000,
                                        1,
                                        32000,
                                        48000.5,
                                        1e300,
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::denorm_min(),
                                        4294967296.0 + 48000};
        return kRates[random() % std::size(kRates)];
    }
    long RandomLong(std::mt19937& random)
    {
        static const long kValues[] = {0, 1, 2, 5, 6, 7, 11, 12, 13, -1, -2, 31, 32, 64, 100, 256, 2048, 4096,
                                       std::numeric_limits<long>::max(), std::numeric_limits<long>::min()};
        return random() % 4 == 0 ? static_cast<long>(static_cast<int32_t>(random())) : kValues[random() % std::size(kValues)];
    }
};

TEST_F(AsioFuzzTest, HostileArgumentsToEveryMethod)
{
    const uint32_t seed = FuzzSeed(20261220);
    std::mt19937 random(seed);
    const size_t calls = FuzzCalls();
    const size_t allocations = DriverAllocations();
    // Only the stream calls make the clock matter; it moves now and then.
    for (size_t call = 0; call < calls; ++call) {
        const std::string trace = "call " + std::to_string(call) + " (LUMO_FUZZ_SEED=" + std::to_string(seed) + ")";
        // Stream calls (createBuffers, start, setSampleRate) go to the
        // device: one call in fifty.
        const bool streamCall = random() % 50 == 0;
        const int method = streamCall ? static_cast<int>(random() % 5) : 5 + static_cast<int>(random() % 15);
        switch (method) {
        case 0:
        case 1: {
            // createBuffers: counts, channels, directions, sizes and callbacks of every kind.
            const long count = random() % 8 == 0 ? RandomLong(random) : static_cast<long>(random() % 14);
            std::vector<ASIOBufferInfo> infos(static_cast<size_t>(std::clamp(count, 0L, 64L)) + 1);
            for (ASIOBufferInfo& info : infos) {
                info.isInput = random() % 8 == 0 ? static_cast<ASIOBool>(static_cast<int32_t>(random())) : static_cast<ASIOBool>(random() % 2);
                info.channelNum = random() % 3 == 0 ? RandomLong(random) : static_cast<long>(random() % 6);
                info.buffers[0] = info.buffers[1] = reinterpret_cast<void*>(0x1);
            }
            static const long kSizes[] = {32, 64, 256, 2048, 0, -256, 33, 4096, 100};
            const long size = kSizes[random() % std::size(kSizes)];
            ASIOCallbacks callbacks{};
            callbacks.bufferSwitch = random() % 4 == 0 ? nullptr : OnSwitch;
            callbacks.sampleRateDidChange = random() % 4 == 0 ? nullptr : OnRate;
            callbacks.asioMessage = random() % 4 == 0 ? nullptr : OnMessage;
            callbacks.bufferSwitchTimeInfo = random() % 4 == 0 ? nullptr : OnSwitchTimeInfo;
            const bool noInfos = random() % 16 == 0;
            const bool noCallbacks = random() % 16 == 0;
            workerRuns = false;
            driver->createBuffers(noInfos ? nullptr : infos.data(), count, size, noCallbacks ? nullptr : &callbacks);
            // Nothing past the count given was touched.
            if (count >= 0 && static_cast<size_t>(count) < infos.size()) {
                ASSERT_EQ(infos[static_cast<size_t>(count)].buffers[0], reinterpret_cast<void*>(0x1)) << trace;
            }
            break;
        }
        case 2: {
            const ASIOError result = driver->start();
            workerRuns = result == ASE_OK;
            Pump(2);
            break;
        }
        case 3:
            driver->setSampleRate(RandomRate(random));
            break;
        case 4:
            workerRuns = false;
            random() % 2 == 0 ? driver->disposeBuffers() : driver->stop();
            break;
        case 5:
            workerRuns = false;
            driver->stop();
            break;
        case 6: {
            Guarded<char[32]> name;
            driver->getDriverName(random() % 8 == 0 ? nullptr : name.value);
            ASSERT_TRUE(name.GuardsIntact()) << trace;
            break;
        }
        case 7: {
            Guarded<char[124]> text;
            driver->getErrorMessage(random() % 8 == 0 ? nullptr : text.value);
            ASSERT_TRUE(text.GuardsIntact()) << trace;
            break;
        }
        case 8: {
            Guarded<long> inputs, outputs;
            driver->getChannels(random() % 3 == 0 ? nullptr : &inputs.value, random() % 3 == 0 ? nullptr : &outputs.value);
            driver->getLatencies(random() % 3 == 0 ? nullptr : &inputs.value, random() % 3 == 0 ? nullptr : &outputs.value);
            ASSERT_TRUE(inputs.GuardsIntact() && outputs.GuardsIntact()) << trace;
            break;
        }
        case 9: {
            Guarded<long> values[4];
            driver->getBufferSize(random() % 4 == 0 ? nullptr : &values[0].value,
                                  random() % 4 == 0 ? nullptr : &values[1].value,
                                  random() % 4 == 0 ? nullptr : &values[2].value,
                                  random() % 4 == 0 ? nullptr : &values[3].value);
            for (const auto& value : values) {
                ASSERT_TRUE(value.GuardsIntact()) << trace;
            }
            break;
        }
        case 10: {
            driver->canSampleRate(RandomRate(random));
            Guarded<ASIOSampleRate> rate;
            driver->getSampleRate(random() % 4 == 0 ? nullptr : &rate.value);
            ASSERT_TRUE(rate.GuardsIntact()) << trace;
            break;
        }
        case 11: {
            // Room for `room` sources, `room` from nothing to a few.
            const long room = static_cast<long>(random() % 3);
            Guarded<ASIOClockSource> clocks;
            Guarded<long> count;
            count.value = room;
            const ASIOError result = driver->getClockSources(room == 0 && random() % 2 == 0 ? nullptr : &clocks.value,
                                                             random() % 8 == 0 ? nullptr : &count.value);
            ASSERT_TRUE(clocks.GuardsIntact() && count.GuardsIntact()) << trace;
            if (room == 0) {
                // No room: the record is not the driver's to write.
                ASSERT_NE(result, ASE_OK) << trace;
                for (size_t i = 0; i < sizeof(clocks.value); ++i) {
                    ASSERT_EQ(reinterpret_cast<const UCHAR*>(&clocks.value)[i], kPattern) << trace;
                }
            }
            break;
        }
        case 12:
            driver->setClockSource(RandomLong(random));
            break;
        case 13: {
            Guarded<ASIOSamples> position;
            Guarded<ASIOTimeStamp> stamp;
            driver->getSamplePosition(random() % 3 == 0 ? nullptr : &position.value,
                                      random() % 3 == 0 ? nullptr : &stamp.value);
            ASSERT_TRUE(position.GuardsIntact() && stamp.GuardsIntact()) << trace;
            break;
        }
        case 14: {
            Guarded<ASIOChannelInfo> info;
            info.value.channel = RandomLong(random);
            info.value.isInput = static_cast<ASIOBool>(random() % 3 == 0 ? static_cast<int32_t>(random()) : static_cast<int32_t>(random() % 2));
            const ASIOError result = driver->getChannelInfo(random() % 8 == 0 ? nullptr : &info.value);
            ASSERT_TRUE(info.GuardsIntact()) << trace;
            if (result == ASE_OK) {
                ASSERT_NE(std::memchr(info.value.name, 0, sizeof(info.value.name)), nullptr) << trace;
            }
            break;
        }
        case 15: {
            Guarded<UCHAR[64]> opt;
            driver->future(RandomLong(random), random() % 2 == 0 ? nullptr : opt.value);
            ASSERT_TRUE(opt.GuardsIntact()) << trace;
            break;
        }
        case 16:
            driver->outputReady();
            driver->controlPanel();
            break;
        case 17:
            driver->getDriverVersion();
            break;
        case 18: {
            // init again, with any window handle.
            driver->init(reinterpret_cast<void*>(static_cast<uintptr_t>(random())));
            break;
        }
        default:
            break;
        }
        ++Figures().calls;
        if (HasFatalFailure()) {
            return;
        }
    }
    workerRuns = false;
    driver->stop();
    driver->disposeBuffers();
    Pump(5);
    EXPECT_EQ(DriverAllocations(), allocations);

    // A well-behaved host streams afterwards.
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASSERT_EQ(session->Open(256, 6, 6), ASE_OK);
    ASSERT_EQ(Start(), ASE_OK);
    Pump(80);
    EXPECT_GT(session->Switches(), 5u);
    ASSERT_EQ(Stop(), ASE_OK);
    ASSERT_EQ(session->Close(), ASE_OK);
}

}  // namespace
}  // namespace asiotest
