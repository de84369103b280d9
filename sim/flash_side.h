// The device's flash side (target 0x7D): the wave module's programmer, which
// runs a flash driver the host loads into its RAM and then erases and programs
// the NOR flash on the host's behalf.
//
//   IDENTIFY       -> IDENTIFY_REPLY with the position, on the cable it came in on
//   LOAD_START     -> the next blocks fill the driver RAM (no reply)
//   BLOCK_DATA     -> STATUS 0 when taken (driver RAM, or programmed and
//                     verified after the program time), else STATUS 3
//   FLASH_CHECK    -> STATUS 0 when the driver knows this chip, else 1
//   ERASE_SECTOR   -> STATUS 0 after the erase time, 3 for no sector start
//   BLOCK_START    -> the write address (no reply), or for a read the
//                     first BLOCK_DATA of the flash from that address
//   STATUS (host)  -> in a read, the next block
//
// The driver image: bytes 0..7 "LUMOFLDR", 8..11 the flash id it drives (LE),
// from byte 16 the sector table as LE16 pairs (size in KB, count) ended by a
// count of 0. Frames that arrive while the side is busy wait their turn.
#pragma once

#include "firmware_faults.h"
#include "firmware_storage.h"

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace sim {

struct FlashSideSettings {
    std::uint32_t chipId = 0x00C22016;
    std::uint32_t eraseSectorMs = 200;
    std::uint32_t programBlockMs = 11;
    bool announceLongReads = false;   // the identify reply carries 01
};

class FlashSide {
public:
    static constexpr std::uint32_t kBlockBytes = 4096;
    static constexpr std::uint32_t kDriverBytes = 4096;

    FlashSide(NorFlash& flash, FirmwareServices services, const FlashSideSettings& settings = {});

    // `index`: the frame's ordinal among the frames of its command since power-on.
    void Receive(std::span<const std::uint8_t> frame, std::int32_t index);
    void Reset();

    FlashSideSettings& Settings() { return m_settings; }
    bool DriverLoaded() const { return m_driverLoaded; }
    bool FlashChecked() const { return m_flashChecked; }

    static std::vector<std::uint8_t> Frame(std::uint8_t command, std::span<const std::uint8_t> payload);
    // 7+1 groups: up to seven bytes' low bits, then their top bits, the first byte highest.
    static bool DecodeBlock(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
    static void EncodeBlock(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
    static std::uint32_t DecodeWordAddress(std::span<const std::uint8_t> four);

private:
    enum class Session : std::uint8_t { None, LoadDriver, Write, Read };

    void Process(std::vector<std::uint8_t> frame, std::int32_t index);
    void Status(std::uint8_t command, std::int32_t index, std::uint8_t status);
    void Busy(std::uint64_t untilUs, std::function<void()> done);
    void RunQueued();
    void OnBlock(std::span<const std::uint8_t> frame, std::int32_t index);
    void OnErase(std::span<const std::uint8_t> frame, std::int32_t index);
    void SendReadBlock(std::uint8_t command, std::int32_t index);

    NorFlash& m_flash;
    FirmwareServices m_services;
    FlashSideSettings m_settings;
    std::array<std::uint8_t, kDriverBytes> m_driver{};
    bool m_driverLoaded = false;
    bool m_flashChecked = false;
    Session m_session = Session::None;
    std::uint32_t m_writePointer = 0;
    std::uint32_t m_readPointer = 0;
    bool m_busy = false;
    std::deque<std::pair<std::vector<std::uint8_t>, std::int32_t>> m_waiting;
    std::uint64_t m_generation = 0;  // tells work of an earlier power-on from the current
};

}  // namespace sim
