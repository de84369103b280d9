// A USB capture file in the pcap format that Wireshark and tcpdump read as
// "USB Linux with padded header" (LINKTYPE_USB_LINUX_MMAPPED, 220).
//
// Each record is one event of Linux's usbmon binary interface: the
// submission or the completion of a transfer. A record holds the 64-byte
// usbmon header, the isochronous packet descriptors (16 bytes each), then
// the data. Every field is written little-endian, the byte order the file's
// magic number announces.
//
// The writer knows the file format only; what goes into an event is the USB
// stack's business. Each record reaches the file with one write, so a run
// that stops half-way (a crash, a failed test) leaves every record before it
// readable.
#pragma once

#include "usb_device_model.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace platform::usb {

inline constexpr std::uint32_t kLinkTypeUsbLinuxMmapped = 220;
inline constexpr std::size_t kUsbmonHeaderLength = 64;
inline constexpr std::size_t kUsbmonIsoDescriptorLength = 16;

enum class UsbmonEventType : char {
    Submission = 'S',
    Completion = 'C',
};

enum class UsbmonTransferType : std::uint8_t {
    Isochronous = 0,
    Interrupt = 1,
    Control = 2,
    Bulk = 3,
};

// Linux URB transfer flags, as far as a Windows URB has them.
inline constexpr std::uint32_t kUrbShortNotOk = 0x0001;
inline constexpr std::uint32_t kUrbIsoAsap = 0x0002;
inline constexpr std::uint32_t kUrbDirIn = 0x0200;

// One isochronous packet: submitted, its offset and the room it has;
// completed, its offset, the bytes it moved and its status.
struct UsbmonIsoPacket {
    std::int32_t status = 0;  // negative errno
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

struct UsbmonEvent {
    std::uint64_t id = 0;  // the same for a transfer's submission and its completion
    UsbmonEventType type = UsbmonEventType::Submission;
    UsbmonTransferType transferType = UsbmonTransferType::Control;
    std::uint8_t endpoint = 0;  // endpoint address; bit 7 set for IN
    std::uint8_t device = 0;    // device address on the bus
    std::uint16_t bus = 1;
    std::int64_t time = 0;     // 100-ns units since 1970-01-01
    std::int32_t status = 0;   // negative errno; -EINPROGRESS for a submission
    std::uint32_t length = 0;  // submitted length, or the bytes the transfer moved
    std::optional<SetupPacket> setup;  // control submissions
    // The bytes to record. For a completed isochronous IN transfer this is
    // the whole buffer, which may be longer than `length`: the packets sit
    // at their offsets with gaps between them.
    std::span<const std::uint8_t> data;
    std::int32_t interval = 0;     // isochronous and interrupt: (micro)frames between packets
    std::int32_t startFrame = 0;   // isochronous
    std::int32_t errorCount = 0;   // isochronous completion
    std::uint32_t transferFlags = 0;
    std::span<const UsbmonIsoPacket> packets;  // isochronous
};

class UsbmonCapture {
public:
    // Data bytes kept per record; the rest is cut, and the record's
    // original length says how much there was.
    static constexpr std::size_t kDefaultDataLimit = 64 * 1024;

    // Creates or empties `path` and writes the file header. Throws
    // std::system_error when the file cannot be written.
    explicit UsbmonCapture(const std::filesystem::path& path, std::size_t dataLimit = kDefaultDataLimit);
    ~UsbmonCapture();

    UsbmonCapture(const UsbmonCapture&) = delete;
    UsbmonCapture& operator=(const UsbmonCapture&) = delete;

    // Thread-safe. A record that cannot be written stops the capture (one
    // message on stderr); the run goes on.
    void Record(const UsbmonEvent& event);

    const std::filesystem::path& Path() const noexcept { return m_path; }
    std::size_t DataLimit() const noexcept { return m_dataLimit; }

private:
    bool Write(std::span<const std::uint8_t> bytes);

    std::filesystem::path m_path;
    std::size_t m_dataLimit;
    std::mutex m_lock;
    std::FILE* m_file = nullptr;
    std::vector<std::uint8_t> m_record;  // reused: one record is built here, then written
};

}  // namespace platform::usb
