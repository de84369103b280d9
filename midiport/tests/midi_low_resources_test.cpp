// ZovMidiport with every pool allocation of the driver (and of the
// DirectMusic port on its behalf) failing in turn while a program opens a
// port both ways (stream creation), hands in its SysEx buffers, starts
// input (state changes) and sends a message through the DIN loop. A failed
// step fails cleanly; once the program has closed the port nothing is left
// in the pool or the allocator, and the same steps with the pool whole
// carry MIDI again.
#include "driver_fixture.h"

#include "portcls_internal.h"

#include <cstdio>

namespace miditest {
namespace {

struct StressFigures {
    size_t failuresInjected = 0;
    ~StressFigures() { std::printf("stress (MIDI): %zu pool allocation failures injected\n", failuresInjected); }
};

StressFigures& Figures()
{
    static StressFigures figures;
    return figures;
}

class MidiLowResourcesTest : public MidiDriverTest {
protected:
    const std::vector<ULONG>& Tags()
    {
        static const std::vector<ULONG> tags = [] {
            std::vector<ULONG> all(std::begin(kDriverTags), std::end(kDriverTags));
            all.push_back(platform::portcls::kPortTag);
            all.push_back(platform::portcls::kStreamTag);
            return all;
        }();
        return tags;
    }
    size_t Allocations()
    {
        size_t count = 0;
        for (ULONG tag : Tags()) {
            count += Pool().OutstandingCount(tag);
        }
        return count;
    }

    // The program's steps; whether every one worked and the message came back.
    bool Exchange(unsigned salt)
    {
        platform::ProcessScope scope(program);
        HMIDIOUT out = nullptr;
        HMIDIIN in = nullptr;
        InputRecorder recorder;
        std::vector<CHAR> storage(512);
        MIDIHDR header{};
        header.lpData = storage.data();
        header.dwBufferLength = static_cast<DWORD>(storage.size());
        bool ok = midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL) == MMSYSERR_NOERROR;
        ok = ok && midiInOpen(&in, 0, reinterpret_cast<DWORD_PTR>(&InputRecorder::Callback),
                              reinterpret_cast<DWORD_PTR>(&recorder), CALLBACK_FUNCTION) == MMSYSERR_NOERROR;
        bool prepared = false;
        if (ok) {
            prepared = midiInPrepareHeader(in, &header, sizeof(header)) == MMSYSERR_NOERROR;
            ok = prepared && midiInAddBuffer(in, &header, sizeof(header)) == MMSYSERR_NOERROR &&
                 midiInStart(in) == MMSYSERR_NOERROR;
        }
        const std::vector<UCHAR> message = SysEx(100, salt);
        if (ok) {
            ok = SendLong(out, message) == MMSYSERR_NOERROR;
        }
        if (ok) {
            ok = RunUntil([&] { return recorder.LongBuffers() == 1; }, 200) && recorder.Bytes() == message;
        }
        if (in != nullptr) {
            midiInStop(in);
            midiInReset(in);
            if (prepared) {
                midiInUnprepareHeader(in, &header, sizeof(header));
            }
            midiInClose(in);
        }
        if (out != nullptr) {
            midiOutClose(out);
        }
        return ok;
    }
};

TEST_F(MidiLowResourcesTest, EveryAllocationOfOpeningStartingAndSendingFailsInTurn)
{
    device.SetDinLoopback(sim::kDinCable1, true);
    ASSERT_TRUE(Exchange(0));
    RunFor(5);
    const size_t baseline = Allocations();
    size_t failed = 0;
    for (size_t n = 1;; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        Pool().FailNthAllocationWithTags(Tags(), n);
        const bool ok = Exchange(static_cast<unsigned>(n));
        const bool injected = Pool().PendingNthFailure() == 0;
        Pool().ClearFailureInjection();
        RunFor(5);
        ASSERT_EQ(Allocations(), baseline);
        ASSERT_EQ(platform::portcls::DMusAllocatorTotals().outstandingEvents, 0u);
        if (!injected) {
            ASSERT_TRUE(ok);
            break;
        }
        ++Figures().failuresInjected;
        failed += !ok;
        ASSERT_TRUE(Exchange(static_cast<unsigned>(n + 1000))) << "MIDI again with the pool whole";
    }
    EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace miditest
