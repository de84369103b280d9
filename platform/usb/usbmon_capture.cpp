#include "usbmon_capture.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace platform::usb {

namespace {

// pcap file header: microsecond timestamps, version 2.4.
constexpr std::uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr std::uint16_t kPcapVersionMajor = 2;
constexpr std::uint16_t kPcapVersionMinor = 4;

// usbmon caps the descriptors it copies; the header's numdesc still counts
// them all. A URB of the USB stack never has more.
constexpr std::size_t kMaxIsoDescriptors = 1024;

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerMicrosecond = 10;

class Bytes {
public:
    explicit Bytes(std::vector<std::uint8_t>& out) : m_out(out) {}

    void U8(std::uint8_t value) { m_out.push_back(value); }
    void U16(std::uint16_t value) { Little(value, 2); }
    void U32(std::uint32_t value) { Little(value, 4); }
    void I32(std::int32_t value) { Little(static_cast<std::uint32_t>(value), 4); }
    void U64(std::uint64_t value) { Little(value, 8); }
    void I64(std::int64_t value) { Little(static_cast<std::uint64_t>(value), 8); }
    void Append(std::span<const std::uint8_t> bytes) { m_out.insert(m_out.end(), bytes.begin(), bytes.end()); }

private:
    void Little(std::uint64_t value, unsigned count)
    {
        for (unsigned i = 0; i < count; ++i) {
            m_out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }

    std::vector<std::uint8_t>& m_out;
};

bool IsIn(const UsbmonEvent& event)
{
    return (event.endpoint & 0x80) != 0;
}

// usbmon's data tag: no data is expected on an IN submission ('<') nor on
// an OUT completion ('>'); 0 means the data (maybe none) is there.
char DataFlag(const UsbmonEvent& event)
{
    if (event.type == UsbmonEventType::Submission && IsIn(event)) {
        return '<';
    }
    if (event.type == UsbmonEventType::Completion && !IsIn(event)) {
        return '>';
    }
    return 0;
}

}  // namespace

UsbmonCapture::UsbmonCapture(const std::filesystem::path& path, std::size_t dataLimit)
    : m_path(path), m_dataLimit(dataLimit)
{
    m_file = std::fopen(path.c_str(), "wb");
    if (m_file == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot create the USB capture " + path.string());
    }
    // Each record goes out whole in one write; nothing waits in a buffer.
    std::setvbuf(m_file, nullptr, _IONBF, 0);

    const std::size_t snapLength =
        kUsbmonHeaderLength + kMaxIsoDescriptors * kUsbmonIsoDescriptorLength + m_dataLimit;
    std::vector<std::uint8_t> header;
    Bytes out(header);
    out.U32(kPcapMagic);
    out.U16(kPcapVersionMajor);
    out.U16(kPcapVersionMinor);
    out.I32(0);  // time zone: UTC
    out.U32(0);  // timestamp accuracy
    out.U32(static_cast<std::uint32_t>(snapLength));
    out.U32(kLinkTypeUsbLinuxMmapped);
    if (!Write(header)) {
        const int error = errno;
        std::fclose(m_file);
        throw std::system_error(error, std::generic_category(), "cannot write the USB capture " + path.string());
    }
    m_record.reserve(snapLength + 16);
}

UsbmonCapture::~UsbmonCapture()
{
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
}

bool UsbmonCapture::Write(std::span<const std::uint8_t> bytes)
{
    return std::fwrite(bytes.data(), 1, bytes.size(), m_file) == bytes.size();
}

void UsbmonCapture::Record(const UsbmonEvent& event)
{
    std::lock_guard guard(m_lock);
    if (m_file == nullptr) {
        return;
    }

    const std::size_t descriptors = std::min(event.packets.size(), kMaxIsoDescriptors);
    const std::size_t captured = std::min(event.data.size(), m_dataLimit);
    const std::size_t prefix = kUsbmonHeaderLength + descriptors * kUsbmonIsoDescriptorLength;
    const std::int64_t seconds = event.time / kTicksPerSecond;
    const auto microseconds = static_cast<std::int32_t>((event.time % kTicksPerSecond) / kTicksPerMicrosecond);

    m_record.clear();
    Bytes out(m_record);
    // pcap record header
    out.U32(static_cast<std::uint32_t>(seconds));
    out.U32(static_cast<std::uint32_t>(microseconds));
    out.U32(static_cast<std::uint32_t>(prefix + captured));
    out.U32(static_cast<std::uint32_t>(prefix + event.data.size()));

    // usbmon header
    out.U64(event.id);
    out.U8(static_cast<std::uint8_t>(event.type));
    out.U8(static_cast<std::uint8_t>(event.transferType));
    out.U8(event.endpoint);
    out.U8(event.device);
    out.U16(event.bus);
    out.U8(event.setup ? 0 : '-');
    out.U8(static_cast<std::uint8_t>(DataFlag(event)));
    out.I64(seconds);
    out.I32(microseconds);
    out.I32(event.status);
    out.U32(event.length);
    out.U32(static_cast<std::uint32_t>(captured));
    if (event.setup) {
        const SetupPacket& setup = *event.setup;
        out.U8(setup.bmRequestType);
        out.U8(setup.bRequest);
        out.U16(setup.wValue);
        out.U16(setup.wIndex);
        out.U16(setup.wLength);
    } else {
        out.I32(event.errorCount);
        out.I32(static_cast<std::int32_t>(event.packets.size()));
    }
    out.I32(event.interval);
    out.I32(event.startFrame);
    out.U32(event.transferFlags);
    out.U32(static_cast<std::uint32_t>(descriptors));

    for (const UsbmonIsoPacket& packet : event.packets.first(descriptors)) {
        out.I32(packet.status);
        out.U32(packet.offset);
        out.U32(packet.length);
        out.U32(0);
    }
    out.Append(event.data.first(captured));

    if (!Write(m_record)) {
        std::fprintf(stderr, "platform: USB capture %s stopped: the file cannot be written\n", m_path.c_str());
        std::fclose(m_file);
        m_file = nullptr;
    }
}

}  // namespace platform::usb
