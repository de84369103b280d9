// JUCE's own watch for device changes on Windows, DeviceChangeDetector
// (juce_events/native/juce_win32_HiddenMessageWindow.h, unchanged), which
// JUCE's WASAPI and DirectSound device types keep to learn that audio and
// MIDI devices came or went: a hidden top-level window of the creating
// thread whose WM_DEVICECHANGE (DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE
// or DBT_DEVNODES_CHANGED) starts a 500 ms JUCE timer, after which `changed`
// runs on JUCE's message thread.
//
// The creating thread has to run its Win32 messages (PeekMessageW and
// DispatchMessageW) for the window to hear anything, and JUCE's messages for
// the timer to fire.
#pragma once

#include <functional>
#include <memory>

namespace jucetest {

class DeviceChangeWatch {
public:
    explicit DeviceChangeWatch(std::function<void()> changed);
    ~DeviceChangeWatch();
    DeviceChangeWatch(const DeviceChangeWatch&) = delete;
    DeviceChangeWatch& operator=(const DeviceChangeWatch&) = delete;

    struct Detector;

private:
    std::unique_ptr<Detector> m_detector;
};

}  // namespace jucetest
