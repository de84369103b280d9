/*
 * Simulates the device end of a high-speed USB audio and MIDI connection, answering control,
 * isochronous, bulk and interrupt transfers with the handshake the wire would show. Control
 * requests set the configuration, alternate settings and halts, and these decide which endpoints
 * answer later transfers. Microframe moves time on: each step runs m_clock, whose result drives
 * m_audio, and then m_midi. Callers can inject faults, which the transfer methods consult before
 * any data moves. Public methods that touch changing state take m_lock, and the private helpers
 * rely on it being held already.
 */
#include "lumo_device.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

using platform::usb::Handshake;
using platform::usb::SetupPacket;
using platform::usb::Speed;
using platform::usb::TransferResult;

namespace {

// Standard requests (bRequest) and descriptor types.
constexpr std::uint8_t kClearFeature = 0x01;
constexpr std::uint8_t kSetAddress = 0x05;
constexpr std::uint8_t kGetDescriptor = 0x06;
constexpr std::uint8_t kGetConfiguration = 0x08;
constexpr std::uint8_t kSetConfiguration = 0x09;
constexpr std::uint8_t kGetInterface = 0x0A;
constexpr std::uint8_t kSetInterface = 0x0B;
constexpr std::uint16_t kEndpointHalt = 0x0000;

constexpr std::uint8_t kDeviceDescriptor = 0x01;
constexpr std::uint8_t kConfigurationDescriptor = 0x02;
constexpr std::uint8_t kStringDescriptor = 0x03;

// bmRequestType values: direction | type | recipient.
constexpr std::uint8_t kStandardDeviceOut = 0x00;
constexpr std::uint8_t kStandardInterfaceOut = 0x01;
constexpr std::uint8_t kStandardEndpointOut = 0x02;
constexpr std::uint8_t kStandardDeviceIn = 0x80;
constexpr std::uint8_t kStandardInterfaceIn = 0x81;
constexpr std::uint8_t kClassInterfaceOut = 0x21;
// Bit 7 marks IN in bmRequestType and in an endpoint address alike, so this mask serves both.
constexpr std::uint8_t kDirectionIn = 0x80;
// Bits 5 and 6 carry the request type: 0x21 & 0x60 gives 0x20, a class request, and 0x81 & 0x60
// gives 0x00, a standard one.
constexpr std::uint8_t kTypeMask = 0x60;
constexpr std::uint8_t kTypeStandard = 0x00;
constexpr std::uint8_t kTypeClass = 0x20;

// Audio class: request CUR and the control selectors the device serves.
constexpr std::uint8_t kRequestCur = 0x01;
constexpr std::uint8_t kSamplingFrequencyControl = 0x01;
// Has the same value as the sampling frequency selector, so ClassRequest must settle the entity
// before it reads the selector.
constexpr std::uint8_t kMuteControl = 0x01;
constexpr std::uint8_t kVolumeControl = 0x02;

constexpr TransferResult Ack(std::size_t length = 0)
{
    return {Handshake::Ack, length};
}
// A refusal has length 0, which also makes Control log no data for a refused IN request.
constexpr TransferResult Refuse(Handshake handshake)
{
    return {handshake, 0};
}

// Runs in the constructor's initialiser list, so an unsupported starting rate throws and no device
// comes into being.
std::uint32_t CheckedRate(std::uint32_t rate)
{
    if (!IsSupportedRate(rate)) {
        throw std::invalid_argument("unsupported sample rate");
    }
    return rate;
}

// The order must follow the string indices 1, 2, 3 of the device descriptor, because GetDescriptor
// serves index n from element n - 1. A text above 126 code units throws from
// BuildStringDescriptor.
std::array<std::vector<std::uint8_t>, 3> BuildStrings(const LumoDeviceConfig& config)
{
    std::array<std::vector<std::uint8_t>, 3> strings = {
        BuildStringDescriptor(config.manufacturer),
        BuildStringDescriptor(config.product),
        BuildStringDescriptor(config.serialNumber),
    };
    const std::uint8_t broken = config.descriptorFaults.stringLength3;
    // The range test keeps the index within the array and lets 0 mean no fault. With stringLength3
    // = 2, the product string in strings[1] gets a bLength of 3, an odd size that no whole number
    // of UTF-16 units can fill.
    if (broken >= kManufacturerString && broken <= kSerialNumberString) {
        strings[broken - 1][0] = 3;  // the field only: the device still sends every byte
    }
    return strings;
}

// Packet errors draw from their own sequence, so switching them on leaves the
// clock's wander as it was for the same seed.
std::mt19937 ErrorGenerator(std::uint32_t seed)
{
    // The seed fully determines the sequence, so a run with the same seed and the same draws meets
    // the same packet errors.
    std::seed_seq sequence{seed, 1u};
    return std::mt19937(sequence);
}

}  // namespace

// An unset field matches any value, so a pattern with no fields set matches every request.
bool SetupPattern::Matches(const SetupPacket& setup) const
{
    return (!bmRequestType || *bmRequestType == setup.bmRequestType) && (!bRequest || *bRequest == setup.bRequest) &&
           (!wValue || *wValue == setup.wValue) && (!wIndex || *wIndex == setup.wIndex);
}

// Builds wValue as the host sends it: type 2 and index 0 give 0x0200. wIndex stays open, so a
// string pattern matches whatever language id is asked for.
SetupPattern SetupPattern::GetDescriptor(std::uint8_t type, std::uint8_t index)
{
    return {kStandardDeviceIn, kGetDescriptor, static_cast<std::uint16_t>((type << 8) | index), std::nullopt};
}

// Descriptor faults are built into the stored tables here, so they last for the life of the device
// and ClearFaults does not undo them. The clock takes its offset in parts per billion, hence the
// factor 1000: 50 ppm becomes 50000.
LumoDevice::LumoDevice(const LumoDeviceConfig& config)
    : m_config(config),
      m_interfaces(InterfaceLayout(config.descriptorFaults)),
      m_deviceDescriptor(BuildDeviceDescriptor(config.vendorId, config.productId)),
      m_configurationDescriptor(BuildConfigurationDescriptor(config.descriptorFaults)),
      m_languageTable(BuildLanguageTable()),
      m_strings(BuildStrings(config)),
      m_clock(CheckedRate(config.sampleRate), std::int64_t{config.clockOffsetPpm} * 1000, config.clockWander,
              config.seed),
      m_audio(config.audio, config.sampleRate),
      m_midi(config.midi),
      m_errorRng(ErrorGenerator(config.seed))
{
}

// --- Bus ------------------------------------------------------------------

Speed LumoDevice::GetSpeed() const
{
    return Speed::High;
}

void LumoDevice::BusReset()
{
    std::lock_guard lock(m_lock);
    ++m_counters.busResets;
    ResetToDefaultState();
}

// Needs m_lock held. Halts are cleared, but time, counters, the setup log and the other injected
// faults carry on across a reset.
void LumoDevice::ResetToDefaultState()
{
    m_address = 0;
    // Tries each number and skips absent ones, because the gapped layout uses 0, 2, 3, 4 and 5.
    // Selecting setting 0 also stops both audio streams.
    for (std::uint8_t i = 0; i < kMaxInterfaces; ++i) {
        if (InterfaceExists(i)) {
            SelectAlternateSetting(i, 0);
        }
    }
    m_configuration = 0;
    m_halted.fill(false);
    // A reset brings the firmware back to its power-on settings.
    SetRate(m_config.sampleRate);
    m_playbackUnit = {};
    m_captureUnit = {};
    m_midi.Reset();
}

// Brings the device up to the given bus time, one Step per microframe. If the last one was 10 and
// the host now passes 13, steps run for 11, 12 and 13.
void LumoDevice::Microframe(std::uint64_t busMicroframe)
{
    std::lock_guard lock(m_lock);
    // The first call adopts the bus's number as it is and runs a single step; counting up from
    // zero would simulate time that never passed for this device.
    if (!m_timeStarted) {
        m_timeStarted = true;
        m_microframe = busMicroframe;
        Step();
        return;
    }
    // Time cannot run backwards or repeat: an equal or earlier number is counted and otherwise
    // ignored.
    if (busMicroframe <= m_microframe) {
        ++m_counters.microframesOutOfOrder;
        return;
    }
    // Microframes the host skipped still pass for the device's own clock.
    while (m_microframe < busMicroframe) {
        ++m_microframe;
        Step();
    }
}

// Expects m_microframe to hold the new number already, since m_midi is given it as the current
// time.
void LumoDevice::Step()
{
    ++m_counters.microframes;
    m_audio.Tick(m_clock.Step());
    m_midi.Tick(m_microframe);
}

// --- Endpoints and interfaces -----------------------------------------------

std::size_t LumoDevice::Slot(std::uint8_t endpointAddress)
{
    // Maps an address to an index from 0 to 31, OUT endpoints first: 0x03 gives 3 and 0x83 gives
    // 19. Bits 4 to 6 are dropped, so callers that must reject unknown addresses check KindOf
    // first.
    return (endpointAddress & 0x0F) | ((endpointAddress & kDirectionIn) ? 0x10 : 0x00);
}

// Says what an address is by the descriptors alone; whether it answers at present is up to
// EndpointActive.
LumoDevice::EndpointKind LumoDevice::KindOf(std::uint8_t endpointAddress) const
{
    switch (endpointAddress) {
    case kPlaybackEndpoint:
    case kFeedbackEndpoint:
    case kCaptureEndpoint:
        return EndpointKind::Isochronous;
    case kMidiOutEndpoint:
    case kMidiInEndpoint:
        return EndpointKind::Bulk;
    default:
        break;
    }
    // The extra addresses start at 0x84, so they cannot collide with the streaming and MIDI
    // endpoints handled above.
    if (m_config.descriptorFaults.tooManyEndpoints && IsExtraEndpointAddress(endpointAddress)) {
        return EndpointKind::Interrupt;
    }
    return EndpointKind::None;
}

bool LumoDevice::EndpointActive(std::uint8_t endpointAddress) const
{
    // Before SET_CONFIGURATION only endpoint 0 works, whatever the alternate settings say.
    if (m_configuration == 0) {
        return false;
    }
    switch (endpointAddress) {
    case kPlaybackEndpoint:
    case kFeedbackEndpoint:
        // Playback and its feedback endpoint belong to the same alternate setting, so they come
        // and go together.
        return m_alternateSetting[m_interfaces.playback] == 1;
    case kCaptureEndpoint:
        return m_alternateSetting[m_interfaces.capture] == 1;
    case kMidiOutEndpoint:
    case kMidiInEndpoint:
        return true;  // the MIDI streaming interface has one setting
    default:
        return KindOf(endpointAddress) == EndpointKind::Interrupt;  // on interface 0, one setting
    }
}

bool LumoDevice::InterfaceExists(std::uint8_t interfaceNumber) const
{
    const InterfaceNumbers& n = m_interfaces;
    return interfaceNumber == n.audioControl || interfaceNumber == n.playback || interfaceNumber == n.capture ||
           interfaceNumber == n.midiControl || interfaceNumber == n.midiStreaming;
}

bool LumoDevice::IsAudioInterface(std::uint8_t interfaceNumber) const
{
    return interfaceNumber == m_interfaces.audioControl || interfaceNumber == m_interfaces.playback ||
           interfaceNumber == m_interfaces.capture;
}

// Expects a number that exists: an absent one also yields 1, which is why SET_INTERFACE tests
// InterfaceExists first.
std::uint8_t LumoDevice::AlternateSettingCount(std::uint8_t interfaceNumber) const
{
    return (interfaceNumber == m_interfaces.playback || interfaceNumber == m_interfaces.capture) ? 2 : 1;
}

// Needs m_lock held, an existing interface and a setting below AlternateSettingCount, since
// nothing is checked here.
void LumoDevice::SelectAlternateSetting(std::uint8_t interfaceNumber, std::uint8_t alternateSetting)
{
    m_alternateSetting[interfaceNumber] = alternateSetting;
    // Selecting a setting clears the halt of the interface's endpoints.
    if (interfaceNumber == m_interfaces.midiStreaming) {
        m_halted[Slot(kMidiOutEndpoint)] = false;
        m_halted[Slot(kMidiInEndpoint)] = false;
    } else if (interfaceNumber == m_interfaces.audioControl) {
        // Covers the interrupt endpoints that the tooManyEndpoints fault places on interface 0.
        // Without that fault these slots are simply cleared to no effect.
        for (std::uint8_t endpoint = 0x84; endpoint <= 0x8F; ++endpoint) {
            m_halted[Slot(endpoint)] = false;
        }
    }
    // The stream is stopped even if setting 1 is selected again, so a repeated SET_INTERFACE
    // restarts it instead of letting it run on.
    if (interfaceNumber == m_interfaces.playback) {
        m_audio.StopPlayback();
        if (alternateSetting == 1) {
            m_audio.StartPlayback();
        }
    } else if (interfaceNumber == m_interfaces.capture) {
        m_audio.StopCapture();
        if (alternateSetting == 1) {
            m_audio.StartCapture();
        }
    }
}

// Leaves clock and audio untouched when the rate is unchanged, so a host repeating the current
// rate causes no disturbance. Both must change together, as m_audio is driven by the clock's
// steps.
void LumoDevice::SetRate(std::uint32_t rate)
{
    if (rate != m_clock.Rate()) {
        m_clock.SetRate(rate);
        m_audio.SetRate(rate);
    }
}

// --- Control transfers ------------------------------------------------------

TransferResult LumoDevice::Control(const SetupPacket& setup, std::span<std::uint8_t> data)
{
    // Holds the lock over handling, counting and logging, so the log order is the order in which
    // requests took effect.
    std::lock_guard lock(m_lock);
    ++m_counters.controlRequests;
    const TransferResult result = ControlLocked(setup, data);
    if (result.handshake == Handshake::Stall) {
        ++m_counters.controlStalls;
    }

    SetupRecord record{m_microframe, setup, {}, result.handshake};
    // An IN request logs what the device returned, after any spoiling by a fault; an OUT request
    // logs what the host sent, even if it was refused. The minimum matters when the buffer is
    // shorter than wLength, a case ControlLocked refuses but which is still logged.
    const std::size_t logged =
        (setup.bmRequestType & kDirectionIn) ? result.length : std::min<std::size_t>(setup.wLength, data.size());
    record.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(logged));
    m_setupLog.push_back(std::move(record));
    return result;
}

TransferResult LumoDevice::ControlLocked(const SetupPacket& setup, std::span<std::uint8_t> data)
{
    // Later code writes up to wLength bytes without checking the buffer again, so this test has to
    // come first. It also runs before a fault is taken, so a mismatched call uses none up.
    if (data.size() < setup.wLength) {
        return Refuse(Handshake::Error);  // the data stage cannot match the setup packet
    }

    // The fault is used up and counted here even if there turns out to be nothing to spoil, such
    // as ShortAnswer on a request that stalls.
    const std::optional<ControlFaultAction> fault = TakeControlFault(setup);
    if (fault) {
        ++m_counters.controlFaults;
        switch (*fault) {
        case ControlFaultAction::Stall:
            return Refuse(Handshake::Stall);
        case ControlFaultAction::TransactionError:
            return Refuse(Handshake::Error);
        case ControlFaultAction::NoResponse:
            return Refuse(Handshake::Timeout);
        case ControlFaultAction::ShortAnswer:
        case ControlFaultAction::WrongDescriptorType:
            break;  // carried out, then spoilt below
        }
    }

    // Stall is the default answer, so a request type without a case below is refused.
    TransferResult result = Refuse(Handshake::Stall);
    switch (setup.bmRequestType & kTypeMask) {
    case kTypeStandard:
        result = StandardRequest(setup, data);
        break;
    case kTypeClass:
        // Trimmed to wLength so that ClassRequest can check the exact size of the parameter even
        // when the caller's buffer is larger.
        result = ClassRequest(setup, data.first(setup.wLength));
        break;
    default:
        break;  // no vendor requests
    }

    // Only a successful IN answer can be spoilt. ShortAnswer turns 18 bytes into 17, while
    // WrongDescriptorType raises bDescriptorType at byte 1, so a device descriptor claims type 2
    // instead of 1; the stored table is not touched.
    if (fault && result.handshake == Handshake::Ack && (setup.bmRequestType & kDirectionIn)) {
        if (*fault == ControlFaultAction::ShortAnswer && result.length > 0) {
            --result.length;
        } else if (*fault == ControlFaultAction::WrongDescriptorType && setup.bRequest == kGetDescriptor &&
                   result.length >= 2) {
            ++data[1];
        }
    }
    return result;
}

TransferResult LumoDevice::StandardRequest(const SetupPacket& setup, std::span<std::uint8_t> data)
{
    const bool noData = setup.wLength == 0;
    // A case that finds a field out of place breaks out of the switch to the common stall at the
    // end, before it has changed any state.
    switch (setup.bRequest) {
    case kGetDescriptor:
        if (setup.bmRequestType != kStandardDeviceIn) {
            break;
        }
        return GetDescriptor(setup, data);

    case kSetAddress:
        if (setup.bmRequestType != kStandardDeviceOut || setup.wValue > 127 || setup.wIndex != 0 || !noData ||
            m_configuration != 0) {
            break;
        }
        // Takes effect at once, as the whole control transfer is a single call here.
        m_address = static_cast<std::uint8_t>(setup.wValue);
        return Ack();

    case kGetConfiguration:
        if (setup.bmRequestType != kStandardDeviceIn || setup.wValue != 0 || setup.wIndex != 0 ||
            setup.wLength != 1) {
            break;
        }
        // Byte 0 exists because wLength was checked to be 1 and ControlLocked made sure that the
        // buffer holds wLength bytes.
        data[0] = m_configuration;
        return Ack(1);

    case kSetConfiguration:
        if (setup.bmRequestType != kStandardDeviceOut || setup.wIndex != 0 || !noData ||
            (setup.wValue != 0 && setup.wValue != kConfigurationValue)) {
            break;
        }
        // Happens even when the host selects the configuration already in force, so that request
        // returns each interface to setting 0 and lifts all halts. Value 0 goes the same way and
        // leaves the device unconfigured.
        for (std::uint8_t i = 0; i < kMaxInterfaces; ++i) {
            if (InterfaceExists(i)) {
                SelectAlternateSetting(i, 0);
            }
        }
        m_halted.fill(false);
        m_configuration = static_cast<std::uint8_t>(setup.wValue);
        return Ack();

    case kGetInterface:
        if (setup.bmRequestType != kStandardInterfaceIn || m_configuration == 0 || setup.wValue != 0 ||
            setup.wLength != 1 || setup.wIndex > 0xFF || !InterfaceExists(static_cast<std::uint8_t>(setup.wIndex))) {
            break;
        }
        data[0] = m_alternateSetting[setup.wIndex];
        return Ack(1);

    case kSetInterface: {
        if (setup.bmRequestType != kStandardInterfaceOut || m_configuration == 0 || !noData || setup.wIndex > 0xFF) {
            break;
        }
        // The cast loses nothing because wIndex above 0xFF was refused; otherwise 0x0102 would
        // pass for interface 2.
        const auto number = static_cast<std::uint8_t>(setup.wIndex);
        if (!InterfaceExists(number) || setup.wValue >= AlternateSettingCount(number)) {
            break;
        }
        SelectAlternateSetting(number, static_cast<std::uint8_t>(setup.wValue));
        return Ack();
    }

    case kClearFeature: {
        if (setup.bmRequestType != kStandardEndpointOut || setup.wValue != kEndpointHalt || !noData ||
            m_configuration == 0 || setup.wIndex > 0xFF) {
            break;
        }
        const auto endpoint = static_cast<std::uint8_t>(setup.wIndex);
        // Masks out the direction, so 0x00 and 0x80 both count as endpoint 0.
        if ((endpoint & 0x7F) == 0) {
            return Ack();  // endpoint 0 recovers from a stall by itself
        }
        // An endpoint whose alternate setting is not selected stalls too, just like one that does
        // not exist.
        if (KindOf(endpoint) == EndpointKind::None || !EndpointActive(endpoint)) {
            break;
        }
        m_halted[Slot(endpoint)] = false;
        return Ack();
    }

    default:
        break;
    }
    return Refuse(Handshake::Stall);
}

TransferResult LumoDevice::GetDescriptor(const SetupPacket& setup, std::span<std::uint8_t> data)
{
    // wValue carries the type in its high byte and the index in its low byte: 0x0302 asks for
    // string 2.
    const auto type = static_cast<std::uint8_t>(setup.wValue >> 8);
    const auto index = static_cast<std::uint8_t>(setup.wValue);
    std::span<const std::uint8_t> descriptor;
    switch (type) {
    case kDeviceDescriptor:
        if (index != 0) {
            return Refuse(Handshake::Stall);
        }
        descriptor = m_deviceDescriptor;
        break;
    case kConfigurationDescriptor:
        if (index != 0) {
            return Refuse(Handshake::Stall);
        }
        descriptor = m_configurationDescriptor;
        break;
    case kStringDescriptor:
        // Any language id: the strings exist in one language.
        if (index == 0) {
            descriptor = m_languageTable;
        } else if (index <= m_strings.size()) {
            descriptor = m_strings[index - 1];
        } else {
            return Refuse(Handshake::Stall);
        }
        break;
    default:
        // Among others the device qualifier: the device runs at high speed only.
        return Refuse(Handshake::Stall);
    }
    // The host may ask for less or more than there is: 9 bytes of the 450-byte configuration
    // returns just its header, and 255 bytes of the device descriptor returns 18. The totalLength8
    // fault does not shorten the answer, since the real table size is used.
    const std::size_t length = std::min<std::size_t>(setup.wLength, descriptor.size());
    std::copy_n(descriptor.begin(), length, data.begin());
    return Ack(length);
}

// The audio function serves SET CUR of the clock's sampling frequency and of the
// feature units' master mute and channel volumes. The driver addresses the
// feature units through interface 1; like most firmware the device routes entity
// requests by the entity id and only checks that the interface is an audio one.
TransferResult LumoDevice::ClassRequest(const SetupPacket& setup, std::span<const std::uint8_t> data)
{
    if (setup.bmRequestType != kClassInterfaceOut || setup.bRequest != kRequestCur || m_configuration == 0) {
        return Refuse(Handshake::Stall);
    }
    // A wIndex of 0x0A01 means entity 10 through interface 1, and a wValue of 0x0203 means the
    // volume of channel 3.
    const auto interfaceNumber = static_cast<std::uint8_t>(setup.wIndex);
    const auto entity = static_cast<std::uint8_t>(setup.wIndex >> 8);
    const auto selector = static_cast<std::uint8_t>(setup.wValue >> 8);
    const auto channel = static_cast<std::uint8_t>(setup.wValue);
    if (!IsAudioInterface(interfaceNumber)) {
        return Refuse(Handshake::Stall);
    }

    // The clock is handled before the feature units because selector 1 means sampling frequency
    // here and mute there.
    if (entity == kClockSourceId) {
        if (selector != kSamplingFrequencyControl || channel != 0 || data.size() != 4) {
            return Refuse(Handshake::Stall);
        }
        // Little-endian: 80 BB 00 00 is 0xBB80, or 48000. The top byte is widened to unsigned
        // first, since shifting it by 24 as a signed int could reach the sign bit.
        const std::uint32_t rate = data[0] | (data[1] << 8) | (data[2] << 16) | (std::uint32_t{data[3]} << 24);
        if (!IsSupportedRate(rate)) {
            return Refuse(Handshake::Stall);
        }
        // Only a supported rate gets this far, so a refused request leaves the old rate running.
        SetRate(rate);
        return Ack(4);
    }

    FeatureUnitState* unit = entity == kPlaybackFeatureUnitId  ? &m_playbackUnit
                             : entity == kCaptureFeatureUnitId ? &m_captureUnit
                                                               : nullptr;
    if (unit == nullptr) {
        return Refuse(Handshake::Stall);
    }
    // Mute exists on the master channel 0 only and volume on the numbered channels only, so the
    // two conditions cannot both hold.
    if (selector == kMuteControl && channel == 0 && data.size() == 1 && data[0] <= 1) {
        unit->mute = data[0] != 0;
        return Ack(1);
    }
    if (selector == kVolumeControl && channel >= 1 && channel <= unit->volume.size() && data.size() == 2) {
        // The two bytes form a signed value in steps of 1/256 dB: 00 FF is 0xFF00, which is -256,
        // or -1 dB. Channel 1 is stored at index 0.
        unit->volume[channel - 1] = static_cast<std::int16_t>(data[0] | (data[1] << 8));
        return Ack(2);
    }
    return Refuse(Handshake::Stall);
}

// --- Data transfers -------------------------------------------------------

TransferResult LumoDevice::IsoIn(std::uint8_t endpointAddress, std::span<std::uint8_t> packet)
{
    std::lock_guard lock(m_lock);
    // An isochronous transfer has no handshake, so an inactive or unknown endpoint shows up as
    // silence, not as a stall.
    if (KindOf(endpointAddress) != EndpointKind::Isochronous || !(endpointAddress & kDirectionIn) ||
        !EndpointActive(endpointAddress)) {
        return Refuse(Handshake::Timeout);
    }
    if (const auto fault = TakePacketFault(endpointAddress)) {
        // Past the checks above, each capture poll ends in either CaptureLost or CaptureCollected,
        // so m_audio learns the fate of the packet. Feedback needs no such call, because its value
        // is worked out afresh on each poll.
        if (endpointAddress == kCaptureEndpoint) {
            m_audio.CaptureLost();
        }
        return Refuse(*fault);
    }

    if (endpointAddress == kFeedbackEndpoint) {
        if (packet.size() < kFeedbackMaxPacket) {
            return Refuse(Handshake::Error);  // babble
        }
        const std::uint32_t value = ReportedFeedback();
        // Sent low byte first: 0x00060000 goes out as 00 00 06 00.
        for (unsigned i = 0; i < 4; ++i) {
            packet[i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        ++m_counters.feedbackPackets;
        return Ack(4);
    }

    const std::span<const std::uint8_t> capture = m_audio.CapturePacket();
    if (capture.size() > packet.size()) {
        m_audio.CaptureLost();  // babble
        return Refuse(Handshake::Error);
    }
    // The copy comes before CaptureCollected, while the packet still counts as waiting in m_audio.
    std::copy(capture.begin(), capture.end(), packet.begin());
    m_audio.CaptureCollected();
    return Ack(capture.size());
}

TransferResult LumoDevice::IsoOut(std::uint8_t endpointAddress, std::span<const std::uint8_t> packet)
{
    std::lock_guard lock(m_lock);
    if (endpointAddress != kPlaybackEndpoint || !EndpointActive(endpointAddress)) {
        return Refuse(Handshake::Timeout);
    }
    // A faulty packet returns before ReceivePlayback, so m_audio never sees its samples.
    if (const auto fault = TakePacketFault(endpointAddress)) {
        return Refuse(*fault);
    }
    if (packet.size() > kStreamingMaxPacket) {
        return Refuse(Handshake::Error);  // babble
    }
    if (!m_audio.ReceivePlayback(packet)) {
        return Ack(0);  // the wire was fine; the device threw the packet away
    }
    return Ack(packet.size());
}

TransferResult LumoDevice::BulkIn(std::uint8_t endpointAddress, std::span<std::uint8_t> packet)
{
    std::lock_guard lock(m_lock);
    const EndpointKind kind = KindOf(endpointAddress);
    if (!(endpointAddress & kDirectionIn) || (kind != EndpointKind::Bulk && kind != EndpointKind::Interrupt) ||
        !EndpointActive(endpointAddress)) {
        return Refuse(Handshake::Timeout);
    }
    // The order of the checks sets which condition wins: a halt hides an injected NAK, and a NAK
    // hides a packet fault. A packet fault is therefore not used up while the endpoint is halted
    // or naking.
    if (m_halted[Slot(endpointAddress)]) {
        return Refuse(Handshake::Stall);
    }
    if (Naking(endpointAddress)) {
        ++m_counters.injectedNaks;
        return Refuse(Handshake::Nak);
    }
    if (const auto fault = TakePacketFault(endpointAddress)) {
        return Refuse(*fault);  // the packets stay queued for the retry
    }
    if (kind == EndpointKind::Interrupt) {
        return Refuse(Handshake::Nak);  // nothing ever to report
    }

    // The length is asked for first and the bytes are taken only once they are known to fit, so
    // each refusal above and below leaves the MIDI data in place.
    const std::size_t length = m_midi.PendingInBytes(kBulkMaxPacket);
    if (length == 0) {
        return Refuse(Handshake::Nak);
    }
    if (length > packet.size()) {
        return Refuse(Handshake::Error);  // babble; the packets stay queued
    }
    m_midi.TakeIn(packet.first(length));
    return Ack(length);
}

TransferResult LumoDevice::BulkOut(std::uint8_t endpointAddress, std::span<const std::uint8_t> packet)
{
    // Both are filled under the lock and used after it is released, which is why they are declared
    // outside the inner block.
    std::vector<std::vector<std::uint8_t>> sysEx;
    FirmwareHook hook;
    {
        std::lock_guard lock(m_lock);
        if (endpointAddress != kMidiOutEndpoint || !EndpointActive(endpointAddress)) {
            return Refuse(Handshake::Timeout);
        }
        if (m_halted[Slot(endpointAddress)]) {
            return Refuse(Handshake::Stall);
        }
        if (Naking(endpointAddress)) {
            ++m_counters.injectedNaks;
            return Refuse(Handshake::Nak);
        }
        if (const auto fault = TakePacketFault(endpointAddress)) {
            return Refuse(*fault);
        }
        if (packet.size() > kBulkMaxPacket) {
            return Refuse(Handshake::Error);  // babble
        }
        // A false result becomes a NAK, which tells the host to send the same packet again later.
        if (!m_midi.ReceiveOut(packet, m_microframe, sysEx)) {
            return Refuse(Handshake::Nak);
        }
        if (!sysEx.empty()) {
            // Calls go to this copy, so SetFirmwareHook may replace the member in the meantime
            // without disturbing them.
            hook = m_firmwareHook;
        }
    }
    // Outside the lock: the firmware answers through SendFromFirmware.
    if (hook) {
        for (const std::vector<std::uint8_t>& message : sysEx) {
            hook(message);
        }
    }
    return Ack(packet.size());
}

std::uint32_t LumoDevice::ReportedFeedback() const
{
    // Widened to 64 bits so that the products below cannot overflow before the division. A true
    // value of 393216 becomes 416808 above the window, 369623 below it and 3145728 for
    // PerMillisecond.
    const std::uint64_t value = m_clock.FeedbackValue();
    switch (m_feedbackFault) {
    case FeedbackFault::None:
        return static_cast<std::uint32_t>(value);
    case FeedbackFault::AboveWindow:
        return static_cast<std::uint32_t>(value * 106 / 100);
    case FeedbackFault::BelowWindow:
        return static_cast<std::uint32_t>(value * 94 / 100);
    case FeedbackFault::PerMillisecond:
        return static_cast<std::uint32_t>(value * 8);
    case FeedbackFault::Zero:
        return 0;
    case FeedbackFault::Stuck:
        return m_stuckFeedback;
    }
    return static_cast<std::uint32_t>(value);
}

// --- Faults -----------------------------------------------------------------

std::optional<ControlFaultAction> LumoDevice::TakeControlFault(const SetupPacket& setup)
{
    // The oldest matching fault wins, and only that one is used up by the request.
    for (auto it = m_controlFaults.begin(); it != m_controlFaults.end(); ++it) {
        if (it->pattern.Matches(setup)) {
            // Copied first because erase destroys the entry that it points to.
            const ControlFaultAction action = it->action;
            if (--it->count == 0) {
                m_controlFaults.erase(it);
            }
            return action;
        }
    }
    return std::nullopt;
}

// Decides whether this transfer fails, and uses up a forced error or a random draw in doing so.
// Call it once per attempt, after the endpoint is known to be active.
std::optional<Handshake> LumoDevice::TakePacketFault(std::uint8_t endpointAddress)
{
    PacketErrorRule& rule = m_packetErrors[Slot(endpointAddress)];
    std::optional<PacketFault> kind;
    // Forced errors go first and take no random draw. An endpoint with rate 0 draws nothing
    // either, so it does not shift the error sequence of the others. A rate of 250000 fails about
    // one packet in four, and 1000000 fails each one.
    if (rule.forced > 0) {
        --rule.forced;
        kind = rule.forcedKind;
    } else if (rule.perMillion > 0 && m_errorRng() % 1'000'000 < rule.perMillion) {
        kind = rule.randomKind;
    }
    if (!kind) {
        return std::nullopt;
    }
    ++m_counters.packetFaults;
    return *kind == PacketFault::TransactionError ? Handshake::Error : Handshake::Timeout;
}

// The end is exclusive: NakBulkFor with 8 at microframe 100 sets 108, so the endpoint naks up to
// 107 and answers again at 108.
bool LumoDevice::Naking(std::uint8_t endpointAddress) const
{
    return m_microframe < m_nakUntil[Slot(endpointAddress)];
}

void LumoDevice::AddControlFault(const ControlFault& fault)
{
    std::lock_guard lock(m_lock);
    // A zero count must not enter the list: TakeControlFault decrements before it tests for zero,
    // so the entry would fire instead of being spent.
    if (fault.count > 0) {
        m_controlFaults.push_back(fault);
    }
}

void LumoDevice::InjectPacketErrors(std::uint8_t endpointAddress, std::uint32_t count, PacketFault kind)
{
    std::lock_guard lock(m_lock);
    if (KindOf(endpointAddress) == EndpointKind::None) {
        throw std::invalid_argument("no such endpoint");
    }
    PacketErrorRule& rule = m_packetErrors[Slot(endpointAddress)];
    // Replaces any count still pending instead of adding to it, so 0 cancels the forced errors.
    // The random rate is kept separately and stays as it was.
    rule.forced = count;
    rule.forcedKind = kind;
}

void LumoDevice::SetPacketErrorRate(std::uint8_t endpointAddress, std::uint32_t perMillion, PacketFault kind)
{
    std::lock_guard lock(m_lock);
    // The limit matches the draw in TakePacketFault, which ranges from 0 to 999999.
    if (KindOf(endpointAddress) == EndpointKind::None || perMillion > 1'000'000) {
        throw std::invalid_argument("no such endpoint, or a rate above one");
    }
    PacketErrorRule& rule = m_packetErrors[Slot(endpointAddress)];
    rule.perMillion = perMillion;
    rule.randomKind = kind;
}

void LumoDevice::SetFeedbackFault(FeedbackFault fault)
{
    std::lock_guard lock(m_lock);
    m_feedbackFault = fault;
    // Latches the value of this moment for Stuck. Setting Stuck again later freezes the newer
    // value.
    m_stuckFeedback = m_clock.FeedbackValue();
}

void LumoDevice::NakBulkFor(std::uint8_t endpointAddress, std::uint32_t microframes)
{
    std::lock_guard lock(m_lock);
    const EndpointKind kind = KindOf(endpointAddress);
    if (kind != EndpointKind::Bulk && kind != EndpointKind::Interrupt) {
        throw std::invalid_argument("not a bulk or interrupt endpoint");
    }
    // Counted from the device's current microframe, and replaces an earlier period; 0 ends it at
    // once.
    m_nakUntil[Slot(endpointAddress)] = m_microframe + microframes;
}

void LumoDevice::HaltEndpoint(std::uint8_t endpointAddress)
{
    std::lock_guard lock(m_lock);
    const EndpointKind kind = KindOf(endpointAddress);
    if (kind != EndpointKind::Bulk && kind != EndpointKind::Interrupt) {
        throw std::invalid_argument("isochronous endpoints cannot halt");
    }
    // Lasts until CLEAR_FEATURE, a new setting on the endpoint's interface, SET_CONFIGURATION, a
    // bus reset or ClearFaults lifts it.
    m_halted[Slot(endpointAddress)] = true;
}

// Drops what was injected at run time, halts included. The error generator keeps its place in the
// sequence, so later random errors continue from there.
void LumoDevice::ClearFaults()
{
    std::lock_guard lock(m_lock);
    m_controlFaults.clear();
    m_packetErrors.fill({});
    m_nakUntil.fill(0);
    m_feedbackFault = FeedbackFault::None;
    m_halted.fill(false);
}

// --- Behaviour switches -------------------------------------------------------

void LumoDevice::SetCaptureSource(CaptureSource source)
{
    std::lock_guard lock(m_lock);
    m_audio.SetCaptureSource(source);
}

void LumoDevice::SetLoopbackDelay(std::uint32_t frames)
{
    std::lock_guard lock(m_lock);
    m_audio.SetLoopbackDelay(frames);
}

void LumoDevice::SetClockOffsetPpm(std::int32_t ppm)
{
    std::lock_guard lock(m_lock);
    // Widened before the multiplication, as a 32-bit product would overflow beyond about 2147483
    // ppm.
    m_clock.SetOffsetPpb(std::int64_t{ppm} * 1000);
}

void LumoDevice::SetClockWander(const ClockWander& wander)
{
    std::lock_guard lock(m_lock);
    m_clock.SetWander(wander);
}

void LumoDevice::SetDinLoopback(std::uint8_t cable, bool on)
{
    std::lock_guard lock(m_lock);
    m_midi.SetLoopback(cable, on);
}

void LumoDevice::ReceiveOnDin(std::uint8_t cable, std::span<const std::uint8_t> bytes)
{
    std::lock_guard lock(m_lock);
    m_midi.ReceiveOnDin(cable, bytes);
}

void LumoDevice::SetFirmwareHook(FirmwareHook hook)
{
    std::lock_guard lock(m_lock);
    m_firmwareHook = std::move(hook);
}

void LumoDevice::SendFromFirmware(std::span<const std::uint8_t> bytes)
{
    std::lock_guard lock(m_lock);
    m_midi.SendFromFirmware(bytes);
}

// --- Queries ------------------------------------------------------------------

std::uint32_t LumoDevice::Seed() const
{
    // Needs no lock: m_config is set in the constructor and no method here writes to it.
    return m_config.seed;
}

std::uint8_t LumoDevice::Address() const
{
    std::lock_guard lock(m_lock);
    return m_address;
}

std::uint8_t LumoDevice::Configuration() const
{
    std::lock_guard lock(m_lock);
    return m_configuration;
}

std::uint8_t LumoDevice::AlternateSetting(std::uint8_t interfaceNumber) const
{
    std::lock_guard lock(m_lock);
    // Absent numbers throw, including 1 in the gapped layout.
    if (!InterfaceExists(interfaceNumber)) {
        throw std::out_of_range("no such interface");
    }
    return m_alternateSetting[interfaceNumber];
}

std::uint32_t LumoDevice::SampleRate() const
{
    std::lock_guard lock(m_lock);
    // Read from the clock and not from m_config, so it follows the rate the host has set.
    return m_clock.Rate();
}

std::int64_t LumoDevice::ClockOffsetPpb() const
{
    std::lock_guard lock(m_lock);
    return m_clock.OffsetPpb();
}

std::uint32_t LumoDevice::FeedbackValue() const
{
    std::lock_guard lock(m_lock);
    // The clock's own value, without the feedback fault, so it can be compared with what IsoIn
    // delivers.
    return m_clock.FeedbackValue();
}

FeatureUnitState LumoDevice::FeatureUnit(std::uint8_t unitId) const
{
    std::lock_guard lock(m_lock);
    if (unitId == kPlaybackFeatureUnitId) {
        return m_playbackUnit;
    }
    if (unitId == kCaptureFeatureUnitId) {
        return m_captureUnit;
    }
    throw std::out_of_range("no such feature unit");
}

bool LumoDevice::EndpointHalted(std::uint8_t endpointAddress) const
{
    std::lock_guard lock(m_lock);
    return m_halted[Slot(endpointAddress)];
}

DeviceCounters LumoDevice::Counters() const
{
    std::lock_guard lock(m_lock);
    // m_audio and m_midi keep their own counts, which are merged into a copy under one lock so
    // that all the figures belong to the same moment.
    DeviceCounters counters = m_counters;
    counters.audio = m_audio.Counters();
    counters.midi = m_midi.Counters();
    return counters;
}

std::vector<SetupRecord> LumoDevice::SetupLog() const
{
    std::lock_guard lock(m_lock);
    // Returns a copy, so the caller can read it while further requests are logged. The log grows
    // with each control request until ClearSetupLog empties it.
    return m_setupLog;
}

void LumoDevice::ClearSetupLog()
{
    std::lock_guard lock(m_lock);
    m_setupLog.clear();
}

std::vector<std::int32_t> LumoDevice::PlaybackFirstFrames(unsigned channel) const
{
    std::lock_guard lock(m_lock);
    return m_audio.PlaybackFirstFrames(channel);
}

std::vector<std::int32_t> LumoDevice::PlaybackLastFrames(unsigned channel) const
{
    std::lock_guard lock(m_lock);
    return m_audio.PlaybackLastFrames(channel);
}

std::vector<DinByte> LumoDevice::DinOutput(std::uint8_t cable) const
{
    std::lock_guard lock(m_lock);
    return m_midi.DinOutput(cable);
}

}  // namespace sim
