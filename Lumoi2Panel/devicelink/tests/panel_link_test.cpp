// The panel's core over the whole path to the device: the core's frames
// leave through the link, the JUCE-shaped MIDI ports, WinMM and ZovMidiport
// to the simulated device's control firmware, and the firmware's replies and
// reports come back the same way into the core's queue. The test's thread is
// the panel's message thread and moves the machine's virtual time.
#include "midi_link_machine.h"
#include "mixer_sequence.h"
#include "panel_device_link.h"

#include <cstdlib>

namespace midilinktest {
namespace {

constexpr juce::uint32 versionWord(const char* digits)
{
    return (static_cast<juce::uint32>(digits[1]) << 16) | (static_cast<juce::uint32>(digits[2]) << 8)
           | static_cast<juce::uint32>(digits[3]);
}

int operationCount()
{
    if (const char* v = std::getenv("LUMO_LINK_SEQUENCE_OPS")) {
        return std::atoi(v);
    }
    return 300;
}

// The core's frames on their way to the hook-up, counted while the link is
// up: those are the frames the device must receive. The claims on the
// device's controls are left out, since the hook-up sends them too.
class CountingSink : public ControlFrameSink {
public:
    explicit CountingSink(PanelDeviceLink& nextToUse) : next(nextToUse) {}

    void sendMessage(const juce::MidiMessage& message) override
    {
        if (next.isConnected() && message.getRawDataSize() > 5 && message.getRawData()[5] != CTRL_SOFTWARE_CONTROL) {
            ++sent;
        }
        next.sendMessage(message);
    }

    size_t sent = 0;

private:
    PanelDeviceLink& next;
};

// The device's messages on their way from the link to the hook-up, counted.
class CountingListener : public LumoMidiConnection::Listener {
public:
    explicit CountingListener(PanelDeviceLink& nextToUse) : next(nextToUse) {}

    void deviceConnected(const MidiDeviceInfo& input, const MidiDeviceInfo& output) override { next.deviceConnected(input, output); }
    void deviceDisconnected() override
    {
        ++disconnects;
        next.deviceDisconnected();
    }
    void handshakeAttempt(int attempt, int maximum) override { next.handshakeAttempt(attempt, maximum); }
    void handshakeFailed(int cycle, int nextDelayMs) override { next.handshakeFailed(cycle, nextDelayMs); }
    void deviceMessageReceived(const juce::MidiMessage& message) override
    {
        next.deviceMessageReceived(message);
        ++heard;  // counted once it is in the core's queue
    }

    std::atomic<size_t> heard{0};
    std::atomic<int> disconnects{0};

private:
    PanelDeviceLink& next;
};

class PanelOverLink : public MidiLinkTest {
protected:
    PanelOverLink()
    {
        panelLink.attach(core);
        link.setListener(&listener);
    }

    ~PanelOverLink() override { link.stopLink(); }

    sim::ControlFirmware& Firmware() { return controlPort.Firmware(); }

    // The message thread's loop in the machine's time, as the base's Pump,
    // with the core's queue and timers and the hook-up's timers run too.
    // While frames of the core are on their way, the machine's time goes no
    // faster than real time: a pacing thread held up for a few milliseconds
    // must not leave the core's timers running ahead of its frames.
    void Turn(int stepMs = 2)
    {
        if (FramesArrived() < sink.sent) {
            Clock().AdvanceMs(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            Clock().AdvanceMs(link.getState() == LinkState::BackingOff ? 20 : stepMs);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        WaitForSenders();
        jucemidi::DispatchDueMidiServiceTimer();
        panelLink.dispatchDueCallbacks();
    }

    // Long waits take coarser steps.
    bool TurnUntil(const std::function<bool()>& done, int maxMs, int stepMs = 2)
    {
        const LONGLONG end = Clock().Now() + maxMs * platform::Clock::kMillisecond;
        while (!done() && Clock().Now() < end) {
            Turn(stepMs);
        }
        return done();
    }

    bool PanelTimersPending()
    {
        for (int id : {TIMER_REFRESH_STRIPS, TIMER_REFRESH_OUTPUTS, TIMER_RESEND_OUTPUTS, TIMER_RESEND_MATRIX}) {
            if (core.isTimerRunning(id)) {
                return true;
            }
        }
        return panelLink.isTimerRunning(TIMER_CONNECTED_RESTORE) || panelLink.isTimerRunning(TIMER_INITIAL_QUERIES);
    }

    size_t FramesArrived()
    {
        return controlPort.FramesReceivedExcept({CTRL_PING, CTRL_SOFTWARE_CONTROL}) - framesBefore;
    }

    // Until neither side has anything more to say: every frame the core sent
    // has reached the device and every message the device sent has reached
    // the core, however much real time the MIDI threads take; no timer of
    // the panel is pending; and the firmware has taken and sent nothing for
    // 10 ms, twice the time a frame is scheduled ahead.
    void Settle()
    {
        auto activity = [this] {
            const sim::ControlFirmwareCounters& c = Firmware().Counters();
            return c.framesApplied + c.framesIgnored + c.repliesSent;
        };
        int quietMs = 0;
        for (int turns = 0; turns < 20000; ++turns) {
            // Sampled before the turn, which hands what was heard to the core.
            const bool allDelivered = FramesArrived() >= sink.sent && listener.heard >= controlPort.MessagesSent();
            const auto before = activity();
            Turn();
            quietMs = activity() == before && !PanelTimersPending() ? quietMs + 2 : 0;
            if (quietMs >= 10 && allDelivered) {
                break;
            }
        }
        ASSERT_EQ(FramesArrived(), sink.sent)
            << "frames lost on the way to the device (the firmware ignored " << Firmware().Counters().framesIgnored
            << ", the link went down " << listener.disconnects << " times)";
        ASSERT_EQ(listener.heard, controlPort.MessagesSent()) << "messages lost on the way to the panel";
        ASSERT_GE(quietMs, 10) << "the panel and the device never fell quiet";
    }

    // Connected, the mix sent again and the identity asked for.
    bool ConnectPanel()
    {
        link.start();
        return TurnUntil([this] { return panelLink.isConnected(); }, 1500)
               && TurnUntil([this] { return !PanelTimersPending(); }, 2000, 10);
    }

    panel_test::RecordingView view;
    PanelDeviceLink panelLink{link};
    CountingSink sink{panelLink};
    CountingListener listener{panelLink};
    PanelCore core{sink, view};
    panel_test::MixerSequence sequence{core, view, sink, Firmware(), [this] { Settle(); }, panel_test::sequenceSeed()};
    const size_t framesBefore = controlPort.FramesReceivedExcept({CTRL_PING, CTRL_SOFTWARE_CONTROL});
};

// What the panel changed while the link was down reaches the device once the
// link is up; the identity the core asks for arrives in its DeviceInfo.
TEST_F(PanelOverLink, OnConnectTheDeviceGetsTheMixAndTellsItsIdentity)
{
    core.model.sendCrossPoint(6, 4, -12.0, true, false);
    core.model.m_outputVolumeArray[5] = -10.0;
    core.model.m_outputMuteArray[5] = true;
    EXPECT_EQ(Firmware().CrossPointRaw(6, 4), 1);

    link.start();
    ASSERT_TRUE(TurnUntil([this] { return panelLink.isConnected(); }, 1500));
    EXPECT_TRUE(panelLink.isTimerRunning(TIMER_CONNECTED_RESTORE));
    EXPECT_TRUE(core.deviceInfo.serialNumber.isEmpty());

    ASSERT_TRUE(TurnUntil([this] { return core.deviceInfo.rwaVersion != 0; }, PanelDeviceLink::connectedRestoreDelayMs + 500, 10));
    const sim::ControlFirmwareIdentity identity;
    EXPECT_EQ(core.deviceInfo.serialNumber, juce::String(identity.serial));
    EXPECT_EQ(core.deviceInfo.stcVersion, versionWord(identity.stcVersion.c_str()));
    EXPECT_EQ(core.deviceInfo.rwaVersion, versionWord(identity.rwaVersion.c_str()));

    EXPECT_EQ(Firmware().CrossPointRaw(6, 4), RawGain16::fromDecibels(-12.0));
    EXPECT_TRUE(Firmware().CrossPointMuted(6, 4));
    EXPECT_EQ(Firmware().OutputRaw(5), RawGain16::fromDecibels(-10.0));
    EXPECT_TRUE(Firmware().OutputMuted(5));

    // Only the status poll claims the device's controls, every 2000 ms
    // while the link is up.
    EXPECT_EQ(Firmware().Counters().softwareControlClaims, 0u);
    Settle();
    TurnUntil([] { return false; }, 2 * PanelDeviceLink::statusPollIntervalMs + 100, 10);
    EXPECT_EQ(Firmware().Counters().softwareControlClaims, 2u);
    EXPECT_TRUE(Firmware().SoftwareControlled());
    EXPECT_EQ(Firmware().Counters().softwareControlLapses, 0u);
}

// The firmware's periodic meter reports reach the core's meters, and follow them.
TEST_F(PanelOverLink, PeriodicMetersReachTheCore)
{
    ASSERT_TRUE(ConnectPanel());
    for (const std::uint8_t offset : {5, 60}) {
        for (int m = 0; m < sim::ControlFirmware::kMeters; ++m) {
            Firmware().SetMeter(m, static_cast<std::uint8_t>(offset + 3 * m));
        }
        if (offset == 5) {
            Firmware().SetMeterReports(true);
        }
        const auto reports = Firmware().MeterReportsSent();
        ASSERT_TRUE(TurnUntil([&] { return Firmware().MeterReportsSent() >= reports + 2; }, 200));
        Turn();
        for (int m = 0; m < sim::ControlFirmware::kMeters; ++m) {
            EXPECT_EQ(core.meterLevels[m], offset + 3 * m) << "meter " << m;
        }
    }
    EXPECT_FALSE(view.repaintedMeters.empty());
}

// A seeded sequence of model operations over the link leaves the device's
// state equal to the model's; halfway the device is unplugged, misses what
// the panel changes meanwhile and comes back with its factory mix, and the
// link's recovery brings it back to the panel's mix.
TEST_F(PanelOverLink, SeededOperationsOverTheLinkSurviveAnUnplug)
{
    SCOPED_TRACE("LUMO_SEQUENCE_SEED=" + std::to_string(panel_test::sequenceSeed()));
    ASSERT_TRUE(ConnectPanel());
    sequence.begin();
    ASSERT_EQ(sequence.differences(), "");

    const int count = operationCount();
    for (int n = 0; n < count; ++n) {
        if (n == count / 2) {
            machine.Usb().Unplug(port);
            ASSERT_TRUE(TurnUntil([this] { return !panelLink.isConnected(); }, 2500, 10));
            EXPECT_EQ(link.getState(), LinkState::Scanning);
            EXPECT_FALSE(panelLink.isTimerRunning(TIMER_STATUS_POLL));

            core.model.sendCrossPoint(7, 5, -20.0, true, false);
            core.model.sendCrossPoint(2, 0, -6.5, false, false);
            core.model.m_outputVolumeArray[5] = -10.0;
            core.model.m_outputMuteArray[5] = !core.model.m_outputMuteArray[5];
            sequence.sendOutputs();
            Firmware().SetDefaultMixer();
            ASSERT_NE(sequence.differences(), "");

            // JUCE lets go of the closed input on its next timer turn, 10 ms on.
            for (int turn = 0; turn < 10; ++turn) {
                Turn();
            }
            port = machine.Usb().Plug(device);
            ASSERT_NE(port, 0u);
            ASSERT_TRUE(TurnUntil([this] { return panelLink.isConnected(); }, 2000));
            ASSERT_TRUE(TurnUntil([this] { return !PanelTimersPending(); }, 2000, 10));
            Settle();
            ASSERT_EQ(sequence.differences(), "") << "after the replug";
            // The panel claims the controls again and hears the device's state.
            sequence.begin();
        }

        const int op = sequence.step();
        ASSERT_EQ(sequence.differences(), "") << "after operation " << n << " (kind " << op << ")";
    }
    EXPECT_EQ(recorder.Connected(), 0);  // the hook-up, not the base's recorder, was the listener
}

}  // namespace
}  // namespace midilinktest
