// The device's update side (target 0x35): the boot loader's end of the STC
// update protocol, over the MCU's program flash.
//
//   Idle --CONNECT--> Connected --START--> Erasing --(erase time)--> Receiving(e)
//   Receiving --END--> Ended          CONNECT from any state starts again
//
// Data message n carries the 32 bytes for 0x2C00 + 32 n. The expected message
// e is written and acknowledged with 0; an earlier one is acknowledged with 0
// and not written again; a later one asks the host to step back (n + 1 - e,
// at most 127); a damaged one is asked for again (1). END answers the 16-bit
// sum of the application bytes it names, the same for every resend.
#pragma once

#include "firmware_faults.h"
#include "firmware_storage.h"

#include <cstdint>
#include <span>
#include <vector>

namespace sim {

struct UpdateSideSettings {
    std::uint32_t eraseMs = 300;          // START erases the application area
    std::uint32_t busyIntervalMs = 0;     // while erasing, UPD_BUSY every so often; 0: never
    bool readBackAfterEnd = false;        // after END the device asks for a read-back (07)
    std::uint8_t bootLoaderMajor = 0;     // what CONNECT answers from the boot loader
    std::uint8_t bootLoaderMinor = 0;
};

class UpdateSide {
public:
    enum class State : std::uint8_t { Idle, Connected, Erasing, Receiving, Ended };

    UpdateSide(McuProgramFlash& flash, FirmwareServices services, const UpdateSideSettings& settings = {});

    // A whole frame with target 0x35, maker id and 7-bit bytes already checked.
    void Receive(std::span<const std::uint8_t> frame);
    // Power-on: the session is gone.
    void Reset();

    UpdateSideSettings& Settings() { return m_settings; }
    State GetState() const { return m_state; }
    std::uint32_t ExpectedMessage() const { return m_expected; }
    std::uint32_t ReadPointer() const { return m_readPointer; }

    // The protocol's own encodings, as the boot loader implements them.
    static std::uint8_t Checksum(std::span<const std::uint8_t> bytes);
    static std::vector<std::uint8_t> Frame(std::uint8_t command, std::span<const std::uint8_t> payload);
    static bool DecodeGroup(std::span<const std::uint8_t> five, std::uint8_t (&out)[4]);
    static void EncodeGroup(const std::uint8_t (&in)[4], std::vector<std::uint8_t>& out);

private:
    void OnData(std::span<const std::uint8_t> frame);
    void OnEnd(std::span<const std::uint8_t> frame);
    void OnSetAddress(std::span<const std::uint8_t> frame);
    void OnRead();
    void Ack(std::uint32_t n, std::uint8_t value);
    void Busy(std::uint64_t session);
    bool ReadValue(std::span<const std::uint8_t> frame, std::uint32_t& value);

    McuProgramFlash& m_flash;
    FirmwareServices m_services;
    UpdateSideSettings m_settings;
    State m_state = State::Idle;
    std::uint32_t m_expected = 0;
    std::uint32_t m_readPointer = kBootRegionBytes;
    std::uint64_t m_session = 0;   // tells a finished erase from one a later CONNECT abandoned
};

}  // namespace sim
