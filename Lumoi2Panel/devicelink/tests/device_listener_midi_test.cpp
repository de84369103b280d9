// The device-change listener's events and the panel's MIDI link: arrival
// starts the link, removal ends it, resume restarts it. The listener and the
// link share a message thread of the panel's process; ZovMidiport serves the
// device's MIDI function, whose control firmware answers.
#include "devicelink_fixture.h"
#include "juce_midi_service.h"
#include "midi_link_fixture.h"

#include "zovmidiport.h"

namespace devicelinktest {
namespace {

// Ranks before the stand-in's binding of the MIDI function (hardware ids
// with the revision come first).
constexpr char16_t kMidiFunctionWithRevision[] = u"USB\\VID_2F3A&PID_0102&REV_0100&MI_03";

class DeviceListenerMidiTest : public DeviceLinkTest {
protected:
    DeviceListenerMidiTest()
    {
        machine.AddDriverBinding({kMidiFunctionWithRevision, u"ZovMidiport", ZovMidiDriverEntry});
        Usb().Unplug(port);
        machine.Pnp().RunQueuedWork();
        port = Usb().Plug(device);
        juce::MessageManager::getInstance();  // asynchronous updates need a queue to post to
        link.setListener(&recorder);
    }

    void TearDown() override
    {
        if (thread) {
            thread->Run(
                [this] {
                    link.stopLink();
                    stopDeviceListener();
                    jucemidi::DeleteMidiService();  // with the ports JUCE still holds
                },
                Clock());
            thread.reset();
        }
        DeviceLinkTest::TearDown();
    }

    static void OnDeviceEvent(void* owner, DeviceHandleSet* set, int code)
    {
        auto* test = static_cast<DeviceListenerMidiTest*>(owner);
        test->link.handleDeviceEvent(code);
        RecordEvent(owner, set, code);
    }

    void StartListener()
    {
        thread.emplace(panelProcess.Get());
        thread->Run([this] { startDeviceListener(this, OnDeviceEvent, &GUID_CNTRL_INTERFACE, 0, 0, 0, 0); },
                    Clock());
    }

    // The message thread's loop: the window's messages between the link's
    // due callbacks (JUCE's MIDI service letting go of closed inputs among
    // them), while virtual time moves on.
    bool PumpUntil(const std::function<bool()>& done, int maxMs)
    {
        for (int ms = 0; ms < maxMs; ms += 2) {
            if (done()) {
                return true;
            }
            Clock().AdvanceMs(2);
            thread->Run(
                [this] {
                    jucemidi::DispatchDueMidiServiceTimer();
                    link.dispatchDueCallbacks();
                },
                Clock());
        }
        return done();
    }

    LinkState State()
    {
        LinkState state = LinkState::Idle;
        thread->Run([&] { state = link.getState(); }, Clock());
        return state;
    }

    midilinktest::ControlPort controlPort{device, Clock()};
    midilinktest::LinkRecorder recorder;
    LumoMidiConnection link;
    std::optional<MessageThread> thread;
};

TEST_F(DeviceListenerMidiTest, ArrivalStartsTheLinkRemovalEndsItResumeRestartsIt)
{
    StartListener();
    EXPECT_EQ(Events(), (std::vector<ReportedEvent>{{DEVICE_EVENT_ARRIVAL, 1, 0}}));
    ASSERT_TRUE(PumpUntil([&] { return recorder.Connected() == 1; }, 1500));

    Usb().Unplug(port);
    machine.Pnp().RunQueuedWork();
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(State(), LinkState::Idle);
    EXPECT_EQ(recorder.Disconnected(), 1);
    // Stopped: no scanning while the device is away.
    EXPECT_FALSE(PumpUntil([&] { return State() != LinkState::Idle; }, 1000));

    port = Usb().Plug(device);
    machine.Pnp().RunQueuedWork();
    ASSERT_TRUE(WaitForEvents(3));
    ASSERT_TRUE(PumpUntil([&] { return recorder.Connected() == 2; }, 2000));

    const size_t pingsBefore = controlPort.PingsReceived();
    ASSERT_EQ(machine.Sleep(), STATUS_SUCCESS);
    ASSERT_EQ(machine.Resume(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForEvents(4));
    // The resume closed the link without a disconnection and shook hands again.
    ASSERT_TRUE(PumpUntil([&] { return recorder.Connected() == 3; }, 2000));
    EXPECT_EQ(recorder.Disconnected(), 1);
    EXPECT_GT(controlPort.PingsReceived(), pingsBefore);

    const std::vector<ReportedEvent> expected = {
        {DEVICE_EVENT_ARRIVAL, 1, 0}, {DEVICE_EVENT_REMOVAL, 1, 0}, {DEVICE_EVENT_ARRIVAL, 1, 0},
        {DEVICE_EVENT_POWER_RESUME, 1, 0}};
    EXPECT_EQ(Events(), expected);
}

// An arrival while the link runs leaves it alone; shutting down keeps an
// arrival or a resume from starting it.
TEST_F(DeviceListenerMidiTest, OnlyAnIdleLinkThatIsNotShuttingDownStarts)
{
    StartListener();
    ASSERT_TRUE(PumpUntil([&] { return recorder.Connected() == 1; }, 1500));
    thread->Run([this] { link.handleDeviceEvent(DEVICE_EVENT_ARRIVAL); }, Clock());
    EXPECT_EQ(State(), LinkState::Connected);

    thread->Run(
        [this] {
            link.setShuttingDown(true);
            link.stopLink();
            link.handleDeviceEvent(DEVICE_EVENT_ARRIVAL);
            link.handleDeviceEvent(DEVICE_EVENT_POWER_RESUME);
        },
        Clock());
    EXPECT_EQ(State(), LinkState::Idle);
    thread->Run([this] { link.setShuttingDown(false); }, Clock());
}

}  // namespace
}  // namespace devicelinktest
