// The queue of the device's messages: filled on a MIDI thread while the
// message thread drains it, each message handed on once, on the message
// thread, in the order it arrived.
#include "panel_test_support.h"

#include <atomic>
#include <thread>

namespace
{

using namespace panel_test;

const auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment (new JuceMessageThread);

juce::MidiMessage numbered (int n)
{
    return ControlFrame::make (CTRL_LEVEL_METER, { n & 0x7F, (n >> 7) & 0x7F });
}

int numberOf (const juce::MidiMessage& m)
{
    const auto* d = m.getRawData();
    return d[6] | (d[7] << 7);
}

TEST (IncomingMessageQueue, DeliversOnTheMessageThreadInArrivalOrderUnderAConcurrentProducer)
{
    constexpr int count = 5000;
    std::vector<int> received;
    bool everyCallOnTheMessageThread = true;

    IncomingMessageQueue queue ([&] (const juce::MidiMessage& m)
    {
        everyCallOnTheMessageThread = everyCallOnTheMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
        received.push_back (numberOf (m));
    });

    std::thread midiThread ([&queue]
    {
        for (int n = 0; n < count; ++n)
        {
            queue.deviceMessageReceived (numbered (n));
            if (n % 64 == 0)
                std::this_thread::yield();
        }
    });

    const auto finished = runMessageLoopUntil ([&] { return received.size() >= (size_t) count; }, 30000);
    midiThread.join();

    ASSERT_TRUE (finished) << received.size() << " of " << count << " handed on";
    EXPECT_TRUE (everyCallOnTheMessageThread);
    for (int n = 0; n < count; ++n)
        ASSERT_EQ (received[(size_t) n], n) << "at " << n;

    // Nothing is handed on twice.
    runMessageLoopUntil ([] { return false; }, 20);
    EXPECT_EQ (received.size(), (size_t) count);
}

TEST (IncomingMessageQueue, AfterShutDownNothingIsHandedOn)
{
    int handled = 0;
    IncomingMessageQueue queue ([&] (const juce::MidiMessage&) { ++handled; });

    queue.deviceMessageReceived (numbered (1));
    queue.shutDown();
    queue.deviceMessageReceived (numbered (2));

    runMessageLoopUntil ([] { return false; }, 30);
    queue.handleAsyncUpdate();
    EXPECT_EQ (handled, 0);
}

// The device's reports through the queue into what the panel keeps: nothing
// changes until the message thread runs, then everything in one go.
TEST (IncomingMessageQueue, DeviceReportsReachThePanelOnTheMessageThread)
{
    RecordingSink sink;
    RecordingView view;
    PanelCore core (sink, view);

    std::thread midiThread ([&core]
    {
        core.deviceMessageReceived (messageOf (frame ({ CTRL_SERIAL_NUMBER, 'L', 'I', '2', 0 })));
        core.deviceMessageReceived (messageOf (frame ({ CTRL_STC_VERSION, '0', '2', '0', '1' })));
        core.deviceMessageReceived (messageOf (frame ({ CTRL_LEVEL_METER, 5, 0x40 })));
        core.deviceMessageReceived (messageOf (frame ({ 0x12, 0x00, 0x20, 0x00 })));   // source 2 to destination 2
    });
    midiThread.join();

    EXPECT_EQ (core.deviceInfo.serialNumber, "");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return view.miniMixerUpdates > 0; }, 5000));

    EXPECT_EQ (core.deviceInfo.serialNumber, "LI2");
    EXPECT_EQ (core.deviceInfo.stcVersion, ((juce::uint32) '2' << 16) | ('0' << 8) | '1');
    EXPECT_EQ (core.meterLevels[5], 0x40);
    EXPECT_NEAR (core.model.m_sourceVolumeArray[2][2], RawGain16::toDecibels (0x1000), 1.0e-9);
    // The strip refresh waited for its timer, then showed the new gain.
    EXPECT_NEAR (view.getSliderValue (MixerView::Slider::stripLevel, 0, 0), RawGain16::toDecibels (0x1000), 1.0e-9);
}

} // namespace
