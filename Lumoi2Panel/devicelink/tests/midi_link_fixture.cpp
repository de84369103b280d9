#include "midi_link_fixture.h"

#include "control_frame.h"

#include <algorithm>

#if defined(__SANITIZE_THREAD__)
// JUCE's Windows MIDI input does not order its own stop() with a callback in
// flight: MidiInput::stop() resets the input's message assembler, and the
// collector's stop hands the buffers back through midiInReset, while the
// WinMM callback may still be assembling a message or putting its buffers
// back. Those races are inside JUCE's unchanged file, and only there; the
// link's own code, its callback included, stays checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:juce::MidiDataConcatenator::reset\n"
           "race:juce::Win32MidiService::MidiInCollector::MidiHeader::writeIfFinished\n"
           "race:juce::Win32MidiService::MidiInCollector::MidiHeader::unprepare\n";
}
#endif

namespace midilinktest {

ControlPort::ControlPort(sim::LumoDevice& device, platform::Clock& clock, const sim::ControlFirmwareIdentity& identity)
    : m_device(device),
      m_clock(clock),
      m_firmware(identity, [this, &device](std::span<const std::uint8_t> bytes) {
          const bool pingReply = bytes.size() == 8 && bytes[5] == 0x7F && bytes[6] == 0x7F;
          if (!pingReply) {
              ++m_sent;
          }
          device.SendFromFirmware(bytes);
      })
{
    m_device.SetFirmwareHook([this](std::span<const std::uint8_t> sysEx) {
        {
            std::lock_guard guard(m_lock);
            m_frames.emplace_back(sysEx.begin(), sysEx.end());
        }
        m_firmware.Receive(sysEx);
    });
    ScheduleTick();
}

ControlPort::~ControlPort()
{
    m_clock.Cancel(m_tick);
    m_device.SetFirmwareHook({});
}

void ControlPort::ScheduleTick()
{
    m_tick = m_clock.Schedule(m_clock.Now() + platform::Clock::kMillisecond, [this] {
        m_firmware.PassTime(1);
        ScheduleTick();
    });
}

std::vector<Bytes> ControlPort::FramesReceived()
{
    std::lock_guard guard(m_lock);
    return m_frames;
}

size_t ControlPort::PingsReceived()
{
    const Bytes ping = Frame({CTRL_PING, 0x7F});
    std::lock_guard guard(m_lock);
    return static_cast<size_t>(std::count(m_frames.begin(), m_frames.end(), ping));
}

size_t ControlPort::FramesReceivedExcept(std::initializer_list<std::uint8_t> commands)
{
    constexpr size_t commandOffset = 5;
    std::lock_guard guard(m_lock);
    return static_cast<size_t>(std::count_if(m_frames.begin(), m_frames.end(), [&](const Bytes& frame) {
        return frame.size() <= commandOffset
               || std::find(commands.begin(), commands.end(), frame[commandOffset]) == commands.end();
    }));
}

void LinkRecorder::deviceConnected(const MidiDeviceInfo& input, const MidiDeviceInfo&)
{
    std::lock_guard guard(m_lock);
    ++m_connected;
    m_lastInput = input;
}

void LinkRecorder::deviceDisconnected()
{
    std::lock_guard guard(m_lock);
    ++m_disconnected;
}

void LinkRecorder::handshakeAttempt(int attempt, int)
{
    std::lock_guard guard(m_lock);
    m_attempts.push_back(attempt);
}

void LinkRecorder::handshakeFailed(int cycle, int nextDelayMs)
{
    std::lock_guard guard(m_lock);
    m_failures.push_back({cycle, nextDelayMs});
}

void LinkRecorder::deviceMessageReceived(const juce::MidiMessage& message)
{
    std::lock_guard guard(m_lock);
    m_messages.emplace_back(message.getRawData(), message.getRawData() + message.getRawDataSize());
}

int LinkRecorder::Connected()
{
    std::lock_guard guard(m_lock);
    return m_connected;
}

int LinkRecorder::Disconnected()
{
    std::lock_guard guard(m_lock);
    return m_disconnected;
}

std::vector<int> LinkRecorder::Attempts()
{
    std::lock_guard guard(m_lock);
    return m_attempts;
}

std::vector<LinkRecorder::Failure> LinkRecorder::Failures()
{
    std::lock_guard guard(m_lock);
    return m_failures;
}

std::vector<Bytes> LinkRecorder::Messages()
{
    std::lock_guard guard(m_lock);
    return m_messages;
}

MidiDeviceInfo LinkRecorder::LastInput()
{
    std::lock_guard guard(m_lock);
    return m_lastInput;
}

Bytes Frame(std::initializer_list<std::uint8_t> commandAndPayload)
{
    Bytes frame{0xF0};
    frame.insert(frame.end(), std::begin(ControlFrameLayout::MANUFACTURER_ID), std::end(ControlFrameLayout::MANUFACTURER_ID));
    frame.push_back(ControlFrameLayout::TARGET_CONTROL);
    frame.insert(frame.end(), commandAndPayload.begin(), commandAndPayload.end());
    frame.push_back(0xF7);
    return frame;
}

}  // namespace midilinktest
