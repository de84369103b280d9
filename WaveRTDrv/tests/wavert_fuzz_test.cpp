// Seeded KS requests from the audio engine's process on every filter and
// every stream pin of PeltoDuoWdmRt: random sets, ids, verbs, instance and
// value sizes (zero and misaligned among them), with pins stopped, running
// in position mode and in event mode. Nothing may crash, trip a sanitizer or
// the verifier, write past what a request returned or return pool bytes no
// one wrote, and once every handle is closed nothing may be left behind.
// LUMO_FUZZ_CALLS sets the calls per entry point (100,000 unless set);
// LUMO_FUZZ_SEED repeats a run whose seed a failure printed.
#include "wavert_machine.h"

#include "ks_fuzz.h"

#include <cstdio>

namespace wavertrel {
namespace {

using platform::ksfuzz::FuzzCalls;
using platform::ksfuzz::FuzzSeed;
using platform::ksfuzz::FuzzFigures;
using platform::ksfuzz::KsFuzzer;

FuzzFigures& Figures()
{
    static FuzzFigures figures("WaveRT filters", "WaveRT stream pins");
    return figures;
}

// The sets a filter answers, and a pin's; the other kind's sets and random
// GUIDs are drawn too.
std::vector<GUID> FilterSets()
{
    return {KSPROPSETID_Pin, KSPROPSETID_Pin, KSPROPSETID_Topology, KSPROPSETID_Topology, KSEVENTSETID_PinCapsChange,
            KSPROPSETID_RtAudio};
}

std::vector<GUID> PinSets()
{
    return {KSPROPSETID_Connection, KSPROPSETID_Audio, KSPROPSETID_RtAudio, KSPROPSETID_RtAudio, KSPROPSETID_Pin};
}

class WaveRtFuzzTest : public WaveRtMachineTest {
protected:
    // What the machine holds with the endpoints listed and nothing open.
    void SetUp() override
    {
        ASSERT_EQ(engine->FindEndpoints().size(), 6u);
        poolBaseline = Pool().Outstanding().size();
        handleBaseline = Processes().Handles(engine->Process()).Count();
    }

    void ExpectNothingLeft()
    {
        Clock().AdvanceMs(2);
        EXPECT_EQ(Pool().Outstanding().size(), poolBaseline);
        EXPECT_EQ(Processes().Handles(engine->Process()).Count(), handleBaseline);
        EXPECT_EQ(Processes().ViewCount(engine->Process()), 0u);
        // The endpoints are still whole, and a stream still runs.
        ASSERT_EQ(engine->FindEndpoints().size(), 6u);
        std::vector<EnginePin> pins = OpenPins(true);
        Clock().AdvanceMs(60);
        for (const EnginePin& p : pins) {
            KSAUDIO_POSITION position{};
            ASSERT_EQ(engine->Position(p.pin, &position), STATUS_SUCCESS);
            EXPECT_GT(p.capture ? position.WriteOffset : position.PlayOffset, 0u);
        }
        ClosePins(pins);
    }

    size_t poolBaseline = 0;
    size_t handleBaseline = 0;
};

TEST_F(WaveRtFuzzTest, RandomRequestsOnEveryFilter)
{
    const uint32_t seed = FuzzSeed(20261217);
    std::vector<HANDLE> filters;
    for (const std::u16string& link : engine->FilterLinks(KSCATEGORY_AUDIO)) {
        HANDLE filter = nullptr;
        ASSERT_EQ(engine->OpenFilter(link, &filter), STATUS_SUCCESS);
        filters.push_back(filter);
    }
    ASSERT_EQ(filters.size(), 12u);
    {
        KsFuzzer fuzzer(engine->Process(), seed);
        fuzzer.SetKnownSets(FilterSets());
        fuzzer.SetIdRange(18);
        std::mt19937 pick(seed);
        const size_t calls = FuzzCalls();
        for (size_t i = 0; i < calls; ++i) {
            const std::string fault = fuzzer.Call(filters[pick() % filters.size()]);
            ASSERT_TRUE(fault.empty()) << fault << " (LUMO_FUZZ_SEED=" << seed << ")";
        }
        Figures().filterCalls += fuzzer.Calls();
        EXPECT_GT(fuzzer.Answered(), calls / 100) << "the requests should reach the handlers";
    }
    for (HANDLE filter : filters) {
        engine->Close(filter);
    }
    ExpectNothingLeft();
}

// The pins run in position mode for a third of the calls, in event mode for
// the next, then stay stopped with no buffer; the clock moves every few hundred calls, so
// the requests meet the streams' periods.
TEST_F(WaveRtFuzzTest, RandomRequestsOnEveryStreamPin)
{
    const uint32_t seed = FuzzSeed(20261218);
    std::vector<EnginePin> current = OpenPins(true, false);
    ASSERT_EQ(current.size(), 6u);
    {
        KsFuzzer fuzzer(engine->Process(), seed);
        fuzzer.SetKnownSets(PinSets());
        fuzzer.SetIdRange(12);
        std::mt19937 pick(seed);
        const size_t calls = FuzzCalls();
        for (size_t i = 0; i < calls; ++i) {
            // Three phases: running in position mode, in event mode, then stopped.
            if (i == calls / 3) {
                ClosePins(current);
                current = OpenPins(true, true);
            } else if (i == 2 * calls / 3) {
                ClosePins(current);
                current = OpenPins(false);
            }
            if (i % 256 == 0) {
                Clock().AdvanceMs(1);
            }
            const EnginePin& p = current[pick() % current.size()];
            const std::string fault = fuzzer.Call(p.pin);
            ASSERT_TRUE(fault.empty()) << fault << " (LUMO_FUZZ_SEED=" << seed << ")";
        }
        ClosePins(current);
        Figures().pinCalls += fuzzer.Calls();
        EXPECT_GT(fuzzer.Answered(), calls / 100) << "the requests should reach the handlers";
    }
    ExpectNothingLeft();
}

}  // namespace
}  // namespace wavertrel
