#include "panel_test_support.h"

namespace juce
{
    // JUCE's own dispatch step, as MessageManager::runDispatchLoop uses it; the
    // dispatch loop itself cannot run twice in one process.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace panel_test
{

Bytes bytesOf (const juce::MidiMessage& m)
{
    return Bytes (m.getRawData(), m.getRawData() + m.getRawDataSize());
}

Bytes frame (std::initializer_list<int> commandAndPayload)
{
    Bytes b { 0xF0 };
    b.insert (b.end(), std::begin (ControlFrameLayout::MANUFACTURER_ID), std::end (ControlFrameLayout::MANUFACTURER_ID));
    b.push_back (ControlFrameLayout::TARGET_CONTROL);
    for (auto v : commandAndPayload)
        b.push_back ((juce::uint8) v);
    b.push_back (0xF7);
    return b;
}

juce::MidiMessage messageOf (const Bytes& bytes)
{
    return juce::MidiMessage (bytes.data(), (int) bytes.size());
}

void RecordingSink::sendMessage (const juce::MidiMessage& m)
{
    frames.push_back (bytesOf (m));
    if (forward)
        forward (m);
}

//==============================================================================
RecordingView::RecordingView()
{
    // As the main window builds them: faders at -20 dB, pans centred, outputs at 0 dB.
    for (int t = 0; t < 2; ++t)
        for (int c = 0; c < 5; ++c)
            sliders[{ slot (Slider::stripLevel), t, c }] = -20.0;
}

double RecordingView::getSliderValue (Slider s, int target, int index)
{
    if (s == Slider::outputLevel || s == Slider::outputBalance)
        target = 0;
    if (s == Slider::stereoPan)
        index = 0;

    const auto it = sliders.find ({ slot (s), target, index });
    return it != sliders.end() ? it->second : 0.0;
}

void RecordingView::setSliderValue (Slider s, int target, int index, double value)
{
    if (s == Slider::outputLevel || s == Slider::outputBalance)
        target = 0;
    if (s == Slider::stereoPan)
        index = 0;

    sliders[{ slot (s), target, index }] = value;
}

juce::Range<double> RecordingView::getSliderRange (Slider s)
{
    return (s == Slider::stripLevel || s == Slider::outputLevel) ? juce::Range<double> (-90.0, 0.0)
                                                                 : juce::Range<double> (-1.0, 1.0);
}

bool RecordingView::getToggle (Toggle t, int target, int index)
{
    const auto it = toggles.find ({ slot (t), target, index });
    return it != toggles.end() && it->second;
}

void RecordingView::setToggle (Toggle t, int target, int index, bool on)
{
    toggles[{ slot (t), target, index }] = on;
}

void RecordingView::clearCombo (Combo c)
{
    comboItems[(int) c].clear();
    comboSelected[(int) c] = 0;
}

void RecordingView::addComboItem (Combo c, const juce::String& text, int id)
{
    comboItems[(int) c].emplace_back (text, id);
}

void RecordingView::selectComboItem (Combo c, int id)
{
    for (const auto& item : comboItems[(int) c])
        if (item.second == id)
            comboSelected[(int) c] = id;
}

int RecordingView::getSelectedComboItem (Combo c)
{
    return comboSelected[(int) c];
}

juce::String RecordingView::describeCombo (Combo c) const
{
    juce::StringArray items;
    for (const auto& item : comboItems[(int) c])
        items.add (item.first + "=" + juce::String (item.second) + (item.second == comboSelected[(int) c] ? "*" : ""));
    return items.joinIntoString (",");
}

//==============================================================================
void JuceMessageThread::SetUp()
{
    juce::MessageManager::getInstance();
}

void JuceMessageThread::TearDown()
{
    juce::DeletedAtShutdown::deleteAll();
    juce::MessageManager::deleteInstance();
}

bool runMessageLoopUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    }

    return true;
}

} // namespace panel_test
