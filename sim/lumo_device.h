// The simulated Lumo i2 as a USB device: a high-speed composite device with a
// USB Audio Class 2.0 function (interfaces 0-2) and a USB-MIDI 1.0 function
// (interfaces 3-4), driven by a host controller through UsbDeviceModel.
//
// Besides the model interface it offers tests a configuration, switches for the
// faults a device can show, and counters and logs to look at. Every behaviour is
// fixed by the configuration, the seed and the sequence of calls; the device
// reads no wall clock. All public calls are serialised by one lock, so a test
// thread may look at the device while a bus thread runs it.
#pragma once

#include "audio_streams.h"
#include "device_clock.h"
#include "lumo_descriptors.h"
#include "midi_function.h"

#include <usb_device_model.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct LumoDeviceConfig {
    // Placeholder ids; a test that needs the product's own passes them.
    std::uint16_t vendorId = 0x2F3A;
    std::uint16_t productId = 0x0102;
    std::u16string manufacturer = u"ZOV";
    std::u16string product = u"Lumo i2";
    std::u16string serialNumber = u"LI2-000001";

    std::uint32_t seed = 1;                 // clock wander and random packet errors
    std::uint32_t sampleRate = 48000;       // at power-on and after a bus reset
    std::int32_t clockOffsetPpm = 0;        // device clock against the bus clock
    ClockWander clockWander{};

    AudioSettings audio{};
    MidiSettings midi{};
    DescriptorFaults descriptorFaults{};
};

// Matches setup packets; an empty field matches anything.
struct SetupPattern {
    std::optional<std::uint8_t> bmRequestType;
    std::optional<std::uint8_t> bRequest;
    std::optional<std::uint16_t> wValue;
    std::optional<std::uint16_t> wIndex;

    bool Matches(const platform::usb::SetupPacket& setup) const;

    // GET_DESCRIPTOR of one descriptor, any language and length.
    static SetupPattern GetDescriptor(std::uint8_t type, std::uint8_t index);
};

enum class ControlFaultAction : std::uint8_t {
    Stall,                // not carried out; STALL
    TransactionError,     // not carried out; corrupted on the wire
    NoResponse,           // not carried out; no answer
    ShortAnswer,          // carried out; the answer is one byte short
    WrongDescriptorType,  // carried out; a descriptor's bDescriptorType is off by one
};

// The next `count` control requests that match `pattern` meet `action`.
struct ControlFault {
    SetupPattern pattern;
    std::uint32_t count = 1;
    ControlFaultAction action = ControlFaultAction::Stall;
};

enum class PacketFault : std::uint8_t {
    TransactionError,  // Handshake::Error
    NoResponse,        // Handshake::Timeout
};

// What the feedback endpoint reports instead of the clock's true value.
enum class FeedbackFault : std::uint8_t {
    None,
    AboveWindow,     // 106 % of the true value
    BelowWindow,     // 94 %
    PerMillisecond,  // frames per 1 ms frame: 8 times the true value
    Zero,
    Stuck,           // the value current when the fault was switched on, from then on
};

struct FeatureUnitState {
    bool mute = false;
    std::array<std::int16_t, 6> volume{};  // channels 1-6, 1/256 dB

    bool operator==(const FeatureUnitState&) const = default;
};

struct SetupRecord {
    std::uint64_t microframe;
    platform::usb::SetupPacket setup;
    std::vector<std::uint8_t> data;  // OUT: the host's bytes; IN: the bytes answered
    platform::usb::Handshake handshake;
};

struct DeviceCounters {
    std::uint64_t microframes = 0;
    std::uint64_t microframesOutOfOrder = 0;  // Microframe() calls that did not advance time
    std::uint64_t busResets = 0;
    std::uint64_t controlRequests = 0;
    std::uint64_t controlStalls = 0;
    std::uint64_t controlFaults = 0;          // control requests that met an injected fault
    std::uint64_t packetFaults = 0;           // data packets that met an injected error
    std::uint64_t injectedNaks = 0;
    std::uint64_t feedbackPackets = 0;
    AudioCounters audio;
    MidiCounters midi;
};

class LumoDevice final : public platform::usb::UsbDeviceModel {
public:
    // Receives each whole SysEx message (F0 ... F7) that arrives on the control cable.
    using FirmwareHook = std::function<void(std::span<const std::uint8_t> sysEx)>;

    explicit LumoDevice(const LumoDeviceConfig& config = {});

    // platform::usb::UsbDeviceModel
    platform::usb::Speed GetSpeed() const override;
    void BusReset() override;
    void Microframe(std::uint64_t busMicroframe) override;
    platform::usb::TransferResult Control(const platform::usb::SetupPacket& setup,
                                          std::span<std::uint8_t> data) override;
    platform::usb::TransferResult IsoIn(std::uint8_t endpointAddress, std::span<std::uint8_t> packet) override;
    platform::usb::TransferResult IsoOut(std::uint8_t endpointAddress, std::span<const std::uint8_t> packet) override;
    platform::usb::TransferResult BulkIn(std::uint8_t endpointAddress, std::span<std::uint8_t> packet) override;
    platform::usb::TransferResult BulkOut(std::uint8_t endpointAddress, std::span<const std::uint8_t> packet) override;

    // Device behaviour.
    void SetCaptureSource(CaptureSource source);
    void SetLoopbackDelay(std::uint32_t frames);
    void SetClockOffsetPpm(std::int32_t ppm);
    void SetClockWander(const ClockWander& wander);
    void SetDinLoopback(std::uint8_t cable, bool on);
    // Bytes arriving at a DIN port's input (a keyboard on the port).
    void ReceiveOnDin(std::uint8_t cable, std::span<const std::uint8_t> bytes);
    void SetFirmwareHook(FirmwareHook hook);
    // MIDI bytes the firmware sends to the host on the control cable.
    void SendFromFirmware(std::span<const std::uint8_t> bytes);

    // Faults.
    void AddControlFault(const ControlFault& fault);
    // The next `count` transactions on the endpoint fail.
    void InjectPacketErrors(std::uint8_t endpointAddress, std::uint32_t count,
                            PacketFault kind = PacketFault::TransactionError);
    // Each transaction on the endpoint fails with this probability (per million), drawn from the seed.
    void SetPacketErrorRate(std::uint8_t endpointAddress, std::uint32_t perMillion,
                            PacketFault kind = PacketFault::TransactionError);
    void SetFeedbackFault(FeedbackFault fault);
    // Bulk or interrupt endpoint: every transaction in the next `microframes` microframes NAKs.
    void NakBulkFor(std::uint8_t endpointAddress, std::uint32_t microframes);
    // Bulk or interrupt endpoint: STALL until CLEAR_FEATURE(ENDPOINT_HALT).
    void HaltEndpoint(std::uint8_t endpointAddress);
    // Every injected fault off and every halt cleared; descriptor faults stay.
    void ClearFaults();

    // State.
    std::uint32_t Seed() const;
    std::uint8_t Address() const;
    std::uint8_t Configuration() const;
    std::uint8_t AlternateSetting(std::uint8_t interfaceNumber) const;
    std::uint32_t SampleRate() const;
    std::int64_t ClockOffsetPpb() const;
    // The clock's true feedback value, before any feedback fault.
    std::uint32_t FeedbackValue() const;
    FeatureUnitState FeatureUnit(std::uint8_t unitId) const;
    bool EndpointHalted(std::uint8_t endpointAddress) const;

    // Counters and logs.
    DeviceCounters Counters() const;
    std::vector<SetupRecord> SetupLog() const;
    void ClearSetupLog();
    std::vector<std::int32_t> PlaybackFirstFrames(unsigned channel) const;
    std::vector<std::int32_t> PlaybackLastFrames(unsigned channel) const;
    std::vector<DinByte> DinOutput(std::uint8_t cable) const;

private:
    static constexpr std::size_t kMaxInterfaces = 6;
    static constexpr std::size_t kEndpointSlots = 32;

    struct PacketErrorRule {
        std::uint32_t forced = 0;
        PacketFault forcedKind = PacketFault::TransactionError;
        std::uint32_t perMillion = 0;
        PacketFault randomKind = PacketFault::TransactionError;
    };

    enum class EndpointKind : std::uint8_t { None, Isochronous, Bulk, Interrupt };

    static std::size_t Slot(std::uint8_t endpointAddress);
    EndpointKind KindOf(std::uint8_t endpointAddress) const;
    bool EndpointActive(std::uint8_t endpointAddress) const;
    bool InterfaceExists(std::uint8_t interfaceNumber) const;
    bool IsAudioInterface(std::uint8_t interfaceNumber) const;
    std::uint8_t AlternateSettingCount(std::uint8_t interfaceNumber) const;

    void Step();
    void ResetToDefaultState();
    void SelectAlternateSetting(std::uint8_t interfaceNumber, std::uint8_t alternateSetting);
    void SetRate(std::uint32_t rate);

    std::optional<ControlFaultAction> TakeControlFault(const platform::usb::SetupPacket& setup);
    std::optional<platform::usb::Handshake> TakePacketFault(std::uint8_t endpointAddress);
    bool Naking(std::uint8_t endpointAddress) const;

    platform::usb::TransferResult ControlLocked(const platform::usb::SetupPacket& setup,
                                                std::span<std::uint8_t> data);
    platform::usb::TransferResult StandardRequest(const platform::usb::SetupPacket& setup,
                                                  std::span<std::uint8_t> data);
    platform::usb::TransferResult GetDescriptor(const platform::usb::SetupPacket& setup,
                                                std::span<std::uint8_t> data);
    platform::usb::TransferResult ClassRequest(const platform::usb::SetupPacket& setup,
                                               std::span<const std::uint8_t> data);
    std::uint32_t ReportedFeedback() const;

    const LumoDeviceConfig m_config;
    const InterfaceNumbers m_interfaces;
    const std::array<std::uint8_t, 18> m_deviceDescriptor;
    const std::vector<std::uint8_t> m_configurationDescriptor;
    const std::array<std::uint8_t, 4> m_languageTable;
    const std::array<std::vector<std::uint8_t>, 3> m_strings;  // manufacturer, product, serial

    mutable std::mutex m_lock;

    // USB state.
    std::uint8_t m_address = 0;
    std::uint8_t m_configuration = 0;
    std::array<std::uint8_t, kMaxInterfaces> m_alternateSetting{};
    std::array<bool, kEndpointSlots> m_halted{};
    bool m_timeStarted = false;
    std::uint64_t m_microframe = 0;

    // Audio function.
    DeviceClock m_clock;
    AudioStreams m_audio;
    FeatureUnitState m_playbackUnit;
    FeatureUnitState m_captureUnit;

    // MIDI function.
    MidiFunction m_midi;
    FirmwareHook m_firmwareHook;

    // Faults.
    std::vector<ControlFault> m_controlFaults;
    std::array<PacketErrorRule, kEndpointSlots> m_packetErrors{};
    std::array<std::uint64_t, kEndpointSlots> m_nakUntil{};
    FeedbackFault m_feedbackFault = FeedbackFault::None;
    std::uint32_t m_stuckFeedback = 0;
    std::mt19937 m_errorRng;

    DeviceCounters m_counters;
    std::vector<SetupRecord> m_setupLog;
};

}  // namespace sim
