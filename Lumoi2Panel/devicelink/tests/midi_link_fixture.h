// The device's control firmware behind its control cable on the simulated
// machine, the panel's link to it, and a message thread that runs in the
// machine's time: the tests of the port choice, the link and the listener's
// MIDI side share these.
#pragma once

#include "lumo_midi_connection.h"

#include "control_firmware.h"
#include "clock.h"
#include "lumo_device.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace midilinktest {

using Bytes = std::vector<std::uint8_t>;

// A device's control firmware, answering over the control cable, with its
// meters reported on the machine's clock; keeps every frame it was sent.
class ControlPort {
public:
    ControlPort(sim::LumoDevice& device, platform::Clock& clock, const sim::ControlFirmwareIdentity& identity = {});
    ~ControlPort();
    ControlPort(const ControlPort&) = delete;
    ControlPort& operator=(const ControlPort&) = delete;

    // Run on the thread that moves the clock, as the device's replies are.
    sim::ControlFirmware& Firmware() { return m_firmware; }

    std::vector<Bytes> FramesReceived();
    size_t PingsReceived();
    // How many frames have come whose command is none of `commands`.
    size_t FramesReceivedExcept(std::initializer_list<std::uint8_t> commands);
    // How many messages the firmware has sent, its ping replies aside.
    size_t MessagesSent() const { return m_sent.load(); }

private:
    void ScheduleTick();

    sim::LumoDevice& m_device;
    platform::Clock& m_clock;
    sim::ControlFirmware m_firmware;
    std::mutex m_lock;
    std::vector<Bytes> m_frames;
    std::atomic<size_t> m_sent{0};
    platform::Clock::EventId m_tick = 0;
};

// What the link told its listener.
class LinkRecorder : public LumoMidiConnection::Listener {
public:
    void deviceConnected(const MidiDeviceInfo& input, const MidiDeviceInfo& output) override;
    void deviceDisconnected() override;
    void handshakeAttempt(int attempt, int maximum) override;
    void handshakeFailed(int cycle, int nextDelayMs) override;
    void deviceMessageReceived(const juce::MidiMessage& message) override;

    struct Failure {
        int cycle;
        int delayMs;
        bool operator==(const Failure&) const = default;
    };

    int Connected();
    int Disconnected();
    std::vector<int> Attempts();
    std::vector<Failure> Failures();
    std::vector<Bytes> Messages();
    MidiDeviceInfo LastInput();

private:
    std::mutex m_lock;
    int m_connected = 0;
    int m_disconnected = 0;
    std::vector<int> m_attempts;
    std::vector<Failure> m_failures;
    std::vector<Bytes> m_messages;
    MidiDeviceInfo m_lastInput;
};

// The frame of the control target with the given command and payload.
Bytes Frame(std::initializer_list<std::uint8_t> commandAndPayload);

}  // namespace midilinktest
