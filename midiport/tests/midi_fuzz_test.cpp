// Seeded KS requests on the DirectMusic port's filters and pins of
// ZovMidiport, from a user process: random sets, ids, verbs, instance and
// value sizes, with the pins stopped, paused and running (and MIDI looping
// through the first DIN port meanwhile). No crash, no sanitizer or verifier
// report, nothing written past what a request returned, no uninitialised
// pool returned, nothing left once the handles are closed, and the ports
// still carry MIDI afterwards. LUMO_FUZZ_CALLS sets the calls per entry
// point (100,000 unless set); LUMO_FUZZ_SEED repeats a run.
#include "driver_fixture.h"

#include "audio_engine.h"
#include "ks_fuzz.h"

#include <dmusicks.h>
#include <ksmedia.h>

#include <cstdio>

namespace miditest {
namespace {

using platform::ksfuzz::FuzzCalls;
using platform::ksfuzz::FuzzSeed;
using platform::ksfuzz::FuzzFigures;
using platform::ksfuzz::KsFuzzer;

FuzzFigures& Figures()
{
    static FuzzFigures figures("DirectMusic filters", "DirectMusic pins");
    return figures;
}

class MidiFuzzTest : public MidiDriverTest {
protected:
    struct Filter {
        HANDLE filter = nullptr;
        std::vector<HANDLE> pins;
    };

    // Every MIDI filter with a pin of each direction opened on it.
    std::vector<Filter> OpenAll(platform::audio::AudioEngine& engine)
    {
        const KSDATAFORMAT format = MidiPinFormat();
        const std::span<const UCHAR> bytes(reinterpret_cast<const UCHAR*>(&format), sizeof(format));
        std::vector<Filter> filters;
        for (const std::u16string& link : engine.FilterLinks(KSCATEGORY_AUDIO)) {
            Filter f;
            EXPECT_EQ(engine.OpenFilter(link, &f.filter), STATUS_SUCCESS);
            platform::audio::FilterInfo info;
            EXPECT_EQ(engine.ReadFilter(f.filter, link, &info), STATUS_SUCCESS);
            for (const platform::audio::PinInfo& pin : info.pins) {
                if (pin.communication != KSPIN_COMMUNICATION_SINK && pin.communication != KSPIN_COMMUNICATION_BOTH) {
                    continue;
                }
                HANDLE handle = nullptr;
                if (NT_SUCCESS(engine.CreatePin(f.filter, pin.id, bytes, &handle))) {
                    f.pins.push_back(handle);
                }
            }
            filters.push_back(std::move(f));
        }
        return filters;
    }
};

TEST_F(MidiFuzzTest, RandomRequestsOnEveryFilterAndPin)
{
    const uint32_t seed = FuzzSeed(20261219);
    device.SetDinLoopback(sim::kDinCable1, true);
    // A round trip before, to know the ports work, and the baseline after it.
    auto roundTrip = [this](unsigned salt) {
        Loop loop;
        OpenLoop(loop, 0, 1, 256);
        const std::vector<UCHAR> message = SysEx(120, salt);
        EXPECT_EQ(SendLong(loop.out, message), MMSYSERR_NOERROR);
        EXPECT_TRUE(RunUntil([&] { return loop.recorder.LongBuffers() == 1; }));
        EXPECT_EQ(loop.recorder.Bytes(), message);
        CloseLoop(loop);
    };
    roundTrip(1);
    RunFor(5);
    const size_t poolBefore = Pool().Outstanding().size();
    {
        platform::audio::AudioEngine engine;
        const size_t handlesBefore = machine.GetKernel().Processes().Handles(engine.Process()).Count();
        std::vector<Filter> filters = OpenAll(engine);
        ASSERT_GE(filters.size(), 3u);
        size_t pinCount = 0;
        for (const Filter& f : filters) {
            pinCount += f.pins.size();
        }
        ASSERT_GE(pinCount, filters.size() * 2);
        // The pins' states follow the calls: some run, some pause, some stop.
        const std::vector<GUID> filterSets = {KSPROPSETID_Pin, KSPROPSETID_Pin, KSPROPSETID_Topology,
                                              KSPROPSETID_Connection, KSPROPSETID_Synth};
        const std::vector<GUID> pinSets = {KSPROPSETID_Connection, KSPROPSETID_Connection, KSPROPSETID_Pin,
                                           KSPROPSETID_Synth};
        KsFuzzer filterFuzzer(engine.Process(), seed);
        filterFuzzer.SetKnownSets(filterSets);
        filterFuzzer.SetIdRange(18);
        KsFuzzer pinFuzzer(engine.Process(), seed + 1);
        pinFuzzer.SetKnownSets(pinSets);
        pinFuzzer.SetIdRange(6);
        std::mt19937 pick(seed);
        const size_t calls = FuzzCalls();
        for (size_t i = 0; i < calls; ++i) {
            const Filter& f = filters[pick() % filters.size()];
            std::string fault = filterFuzzer.Call(f.filter);
            ASSERT_TRUE(fault.empty()) << "filter: " << fault << " (LUMO_FUZZ_SEED=" << seed << ")";
            if (!f.pins.empty()) {
                fault = pinFuzzer.Call(f.pins[pick() % f.pins.size()]);
                ASSERT_TRUE(fault.empty()) << "pin: " << fault << " (LUMO_FUZZ_SEED=" << seed << ")";
            }
            if (i % 512 == 0) {
                Clock().AdvanceMs(1);
            }
        }
        EXPECT_GT(filterFuzzer.Answered(), calls / 100);
        EXPECT_GT(pinFuzzer.Answered(), calls / 100);
        Figures().filterCalls += filterFuzzer.Calls();
        Figures().pinCalls += pinFuzzer.Calls();
        for (Filter& f : filters) {
            for (HANDLE pin : f.pins) {
                engine.Close(pin);
            }
            engine.Close(f.filter);
        }
        EXPECT_EQ(machine.GetKernel().Processes().Handles(engine.Process()).Count(), handlesBefore);
    }
    RunFor(5);
    EXPECT_EQ(Pool().Outstanding().size(), poolBefore);
    EXPECT_EQ(platform::portcls::DMusAllocatorTotals().outstandingEvents, 0u);
    roundTrip(2);
}

}  // namespace
}  // namespace miditest
