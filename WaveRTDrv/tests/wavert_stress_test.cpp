// PeltoDuoWdmRt under Driver Verifier's low-resources simulation, done
// systematically: every pool allocation of the driver (and of PortCls on its
// behalf) fails in turn during its start, and during what the audio engine
// does to stream (pin creation, the cyclic buffer in position and event
// mode, the state changes to RUN). Each failure fails its step cleanly;
// once the handles are closed nothing is left in the pool ledger or the
// engine's process, the verifier stays silent, and the same steps with the
// pool whole stream again.
#include "wavert_machine.h"

#include "pnp.h"
#include "portcls_internal.h"

#include <cstdio>

namespace wavertrel {
namespace {

struct StressFigures {
    size_t failuresInjected = 0;
    ~StressFigures()
    {
        std::printf("stress (WaveRT): %zu pool allocation failures injected\n", failuresInjected);
    }
};

StressFigures& Figures()
{
    static StressFigures figures;
    return figures;
}

// The driver's tags and PortCls's, whose objects the driver's calls make.
const std::vector<ULONG>& WaveRtTags()
{
    static const std::vector<ULONG> tags = [] {
        std::vector<ULONG> all(std::begin(kPeltoTags), std::end(kPeltoTags));
        all.push_back(platform::portcls::kPortTag);
        all.push_back(platform::portcls::kStreamTag);
        return all;
    }();
    return tags;
}

class WaveRtStressTest : public WaveRtMachineTest {
protected:
    size_t Allocations() { return Count(WaveRtTags()); }

    // The engine's streams run: every pin's position moves.
    void ExpectStreaming(bool eventMode)
    {
        std::vector<EnginePin> pins = OpenPins(true, eventMode);
        ASSERT_EQ(pins.size(), 6u);
        Serve(pins, 60);
        ExpectPositionsMoved(pins);
        ClosePins(pins);
    }
};

TEST_F(WaveRtStressTest, EveryAllocationOfAStartFailsInTurn)
{
    platform::DeviceNode* child = ChildNode();
    ASSERT_NE(child, nullptr);
    size_t failedStarts = 0;
    for (size_t n = 1;; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        ASSERT_EQ(machine.Pnp().DisableDevice(*child), STATUS_SUCCESS);
        ASSERT_EQ(Allocations(), 0u);
        Pool().FailNthAllocationWithTags(WaveRtTags(), n);
        const NTSTATUS status = machine.Pnp().EnableDevice(*child);
        const bool injected = Pool().PendingNthFailure() == 0;
        Pool().ClearFailureInjection();
        if (!injected) {
            ASSERT_EQ(status, STATUS_SUCCESS);
            break;
        }
        ++Figures().failuresInjected;
        if (!NT_SUCCESS(status)) {
            ++failedStarts;
            ASSERT_EQ(Allocations(), 0u);
            ASSERT_EQ(machine.Pnp().EnableDevice(*child), STATUS_SUCCESS);
        }
        ASSERT_EQ(engine->FindEndpoints().size(), 6u);
        ASSERT_NO_FATAL_FAILURE(ExpectStreaming(false));
    }
    EXPECT_GT(failedStarts, 5u);
}

// One endpoint of each direction, in each mode: the pin, its buffer (with
// its notification event in event mode) and the states up to RUN, with the
// nth allocation of the whole sequence failing.
TEST_F(WaveRtStressTest, EveryAllocationOfStreamCreationBufferAndStateChangesFailsInTurn)
{
    const std::vector<platform::audio::Endpoint> endpoints = engine->FindEndpoints();
    ASSERT_EQ(endpoints.size(), 6u);
    const size_t baseline = Allocations();
    const size_t handles = Processes().Handles(engine->Process()).Count();
    for (bool eventMode : {false, true}) {
        for (const platform::audio::Endpoint* endpoint : {&endpoints.front(), &endpoints.back()}) {
            SCOPED_TRACE(std::string(eventMode ? "event" : "position") + " mode, " +
                         platform::audio::Narrow(endpoint->wave.name));
            size_t failed = 0;
            for (size_t n = 1;; ++n) {
                SCOPED_TRACE("failing allocation " + std::to_string(n));
                EnginePin p;
                p.capture = endpoint->kind == platform::audio::EndpointKind::Capture;
                ASSERT_EQ(engine->OpenFilter(endpoint->wave.link, &p.filter), STATUS_SUCCESS);
                Pool().FailNthAllocationWithTags(WaveRtTags(), n);
                NTSTATUS status = engine->CreatePin(p.filter, endpoint->streamingPin, endpoint->format, &p.pin);
                if (NT_SUCCESS(status)) {
                    status = AllocateBuffer(p, eventMode);
                }
                if (NT_SUCCESS(status) && eventMode) {
                    status = engine->RegisterNotification(p.pin, &p.event);
                }
                if (NT_SUCCESS(status)) {
                    status = Run(p);
                }
                const bool injected = Pool().PendingNthFailure() == 0;
                Pool().ClearFailureInjection();
                if (NT_SUCCESS(status)) {
                    // Whatever failed was done without: the stream runs.
                    Serve({p}, 60);
                    ExpectPositionsMoved({p});
                } else {
                    ++failed;
                }
                std::vector<EnginePin> pins{p};
                ClosePins(pins);
                Clock().AdvanceMs(2);
                ASSERT_EQ(Allocations(), baseline);
                ASSERT_EQ(Processes().Handles(engine->Process()).Count(), handles);
                ASSERT_EQ(Processes().ViewCount(engine->Process()), 0u);
                if (!injected) {
                    ASSERT_TRUE(NT_SUCCESS(status)) << std::hex << status;
                    break;
                }
                ++Figures().failuresInjected;
            }
            EXPECT_GT(failed, 0u);
        }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectStreaming(true));
}

}  // namespace
}  // namespace wavertrel
