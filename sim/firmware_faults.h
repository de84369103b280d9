// What the device's update and flash sides share: the faults a test can
// inject into them, and the services the device gives them (its time, its
// reply path with the faults applied, deferred work, violation counting).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace sim {

enum class FirmwareSide : std::uint8_t { Update, Flash };

enum class FirmwareFault : std::uint8_t {
    DropRequest,     // the host's frame is lost before the firmware sees it
    DropReply,       // the reply is lost
    DuplicateReply,  // the reply goes out twice
    DelayReply,      // the reply goes out `value` ms late
    ReplyValue,      // the reply's value byte is `value`: ack (update DATA), major (CONNECT),
                     // status (flash), the low sum byte (END), the echoed position (IDENTIFY)
    ShortReply,      // the reply loses all but its first `value` bytes (F7 kept)
    LongReply,       // `value` bytes are inserted before the reply's F7
    HighBitReply,    // a byte inside the reply has its top bit set
    BadChecksum,     // the reply's checksum is off by one (update side)
    CorruptStorage,  // a bit of what was just programmed flips (update: chunk, flash: block)
};

// Matches a request of one side by command and index (the data message number
// of UPD_DATA; for the flash side the block of the current transfer, or the
// erase of the session, counted from 0). -1 matches any.
struct FirmwareFaultRule {
    FirmwareSide side = FirmwareSide::Update;
    std::int32_t command = -1;
    std::int32_t index = -1;
    FirmwareFault fault = FirmwareFault::DropReply;
    std::int32_t value = 0;
    std::uint32_t count = 1;   // how many matching events it hits
};

struct FirmwareCounters {
    std::uint64_t protocolViolations = 0;  // wrong maker id, non-7-bit bytes, boot-region writes, bad host frames
    std::uint64_t framesReceived = 0;
    std::uint64_t requestsDropped = 0;
    std::uint64_t repliesSent = 0;
    std::uint64_t repliesDropped = 0;
    std::uint64_t faultsApplied = 0;
    // Update side.
    std::uint64_t connects = 0;
    std::uint64_t starts = 0;
    std::uint64_t chunksWritten = 0;
    std::uint64_t chunksRepeated = 0;     // n below the expected message: acked, not written
    std::uint64_t chunksAhead = 0;        // n above: the host is told to step back
    std::uint64_t badDataFrames = 0;      // asked again (ack 1)
    std::uint64_t dataBeforeStart = 0;
    std::uint64_t lateData = 0;           // DATA after END
    std::uint64_t ends = 0;
    std::uint64_t reads = 0;
    // Flash side.
    std::uint64_t identifies = 0;
    std::uint64_t driverLoads = 0;
    std::uint64_t flashChecks = 0;
    std::uint64_t sectorErases = 0;
    std::uint64_t blocksWritten = 0;
    std::uint64_t blockFailures = 0;      // status 3
    std::uint64_t blocksRead = 0;
};

// One frame the device saw or sent, for tests.
struct FirmwareFrameRecord {
    std::uint64_t timeUs;
    bool fromHost;
    std::vector<std::uint8_t> bytes;
};

// The device's services to its sides.
struct FirmwareServices {
    std::function<std::uint64_t()> nowUs;
    // Sends a reply to the request (command, index) of a side, faults applied.
    std::function<void(FirmwareSide, std::uint8_t, std::int32_t, std::vector<std::uint8_t>)> reply;
    // Runs `action` at the given time of the device.
    std::function<void(std::uint64_t, std::function<void()>)> at;
    std::function<void(const char*)> violation;
    // Takes one hit of a storage fault rule for (side, command, index); true when one matched.
    std::function<bool(FirmwareSide, std::uint8_t, std::int32_t)> corruptStorage;
    FirmwareCounters* counters = nullptr;
};

}  // namespace sim
