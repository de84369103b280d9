// Bus captures: the host controller records a machine's transfers into a
// pcap file in Linux's usbmon format, and Wireshark's own dissectors (tshark)
// read it back. tshark is an independent decoder of our wire formats: the
// descriptors, the class requests, the isochronous packets and the USB-MIDI
// event packets have to make sense to it, not only to our own code.
#include "usb_test_support.h"

#include "lumo_descriptors.h"
#include "midi_function.h"
#include "usb_midi.h"
#include "usbmon_capture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace usbtest {
namespace {

namespace fs = std::filesystem;

// Records bus traffic into pcap files and checks them both at fixed byte offsets and through
// tshark's decoding. RunTshark runs the tool on a capture, FieldArguments names the fields to
// print, and Rows turns the output into maps by field name, which the main test compares with what
// its streams and transfers handed back. The fixture gives the machine a file name and keeps the
// same name to read and remove it. Without tshark the fixture's test is skipped, while the two
// plain tests still check the raw bytes.
std::optional<fs::path> FindTshark()
{
    // An unset PATH is treated as an empty one, which yields no directories and so no result.
    const char* path = std::getenv("PATH");
    std::stringstream directories(path != nullptr ? path : "");
    for (std::string directory; std::getline(directories, directory, ':');) {
        // An empty entry in PATH stands for the current directory, as it does in a shell.
        const fs::path candidate = fs::path(directory.empty() ? "." : directory) / "tshark";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// exitCode stays -1 when popen fails or the command does not exit normally, so a check against 0
// fails in those cases too.
struct TsharkRun {
    int exitCode = -1;
    std::string output;
    std::string errors;
};

TsharkRun RunTshark(const fs::path& tshark, const fs::path& capture, const std::string& arguments)
{
    // popen passes on standard output only, so the error text goes through a file next to the
    // capture.
    const fs::path errorFile = capture.string() + ".stderr";
    // The arguments reach the shell as they are, so callers must quote their own filters.
    const std::string command =
        tshark.string() + " -r '" + capture.string() + "' " + arguments + " 2>'" + errorFile.string() + "'";
    TsharkRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        run.errors = "cannot start: " + command;
        return run;
    }
    char buffer[65536];
    // Reads up to the end of the output before pclose, since closing early could end tshark with a
    // broken pipe.
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        run.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    // pclose returns a wait status, whose exit code is valid only after WIFEXITED.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream errors(errorFile);
    run.errors.assign(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
    fs::remove(errorFile);
    return run;
}

// getline gives no empty part after a final separator, so one is added by hand: "a" followed by a
// tab gives "a" and an empty part. A row whose last field is empty therefore keeps its column.
// Empty text gives no parts at all.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) {
        parts.push_back(part);
    }
    if (!text.empty() && text.back() == separator) {
        parts.emplace_back();
    }
    return parts;
}

// One row per packet of `-T fields` output, keyed by field name.
using Row = std::map<std::string, std::string>;

// Values are matched to names by position, so fields must be the list that tshark was given, in
// the same order.
std::vector<Row> Rows(const std::string& output, const std::vector<std::string>& fields)
{
    std::vector<Row> rows;
    for (const std::string& line : Split(output, '\n')) {
        // Split leaves an empty part after the last newline. A packet with several fields, all of
        // them empty, still has its tabs and is kept.
        if (line.empty()) {
            continue;
        }
        const std::vector<std::string> values = Split(line, '\t');
        Row row;
        for (size_t i = 0; i < fields.size(); ++i) {
            // Every requested field gets an entry, empty if the value is missing, so callers can
            // use at() for any field they asked for.
            row[fields[i]] = i < values.size() ? values[i] : "";
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string FieldArguments(const std::vector<std::string>& fields)
{
    std::string arguments = "-T fields";
    for (const std::string& field : fields) {
        arguments += " -e " + field;
    }
    return arguments;
}

// Takes two digits at a time, so "f07d" gives F0 and 7D. An odd last digit is ignored.
std::vector<UCHAR> FromHex(const std::string& hex)
{
    std::vector<UCHAR> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<UCHAR>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Each finished packet adds four bytes, so the nine-byte request in the test below becomes 12
// bytes.
std::vector<UCHAR> EventPackets(std::uint8_t cable, const std::vector<UCHAR>& bytes)
{
    sim::MidiPacketEncoder encoder(cable);
    std::vector<UCHAR> packets;
    for (UCHAR byte : bytes) {
        if (auto packet = encoder.Put(byte)) {
            packets.insert(packets.end(), packet->begin(), packet->end());
        }
    }
    return packets;
}

// The process id keeps runs in parallel apart. Within one test the same suffix gives the same path
// each time, which the fixture needs because it calls this twice. It must be called while a test
// is current, or the test info is null.
fs::path TestFile(const std::string& suffix)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return fs::path(::testing::TempDir()) /
           ("lumo-" + std::string(test->name()) + "-" + std::to_string(::getpid()) + suffix);
}

std::vector<UCHAR> ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<UCHAR>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Little-endian. at() throws on a file that is too short instead of reading past its end, and the
// top byte is widened before its shift so that a value of 128 or more does not land in the sign
// bit of an int.
std::uint32_t U32(const std::vector<UCHAR>& bytes, size_t offset)
{
    return bytes.at(offset) | (bytes.at(offset + 1) << 8) | (bytes.at(offset + 2) << 16) |
           (static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24);
}

// For the fields that hold negative errno values or signed counts.
std::int32_t I32(const std::vector<UCHAR>& bytes, size_t offset)
{
    return static_cast<std::int32_t>(U32(bytes, offset));
}

// File header, record header, usbmon header.
constexpr size_t kFirstRecord = 24 + 16;
// The first record's usbmon header starts at byte 40 and, being 64 bytes long, puts the payload at
// byte 104.
constexpr size_t kFirstPayload = kFirstRecord + platform::usb::kUsbmonHeaderLength;

// The capture file is passed to the base class, so the recording begins with the device's
// enumeration and not with the test body.
class UsbCaptureTest : public UsbBusTest {
protected:
    static sim::LumoDeviceConfig Config()
    {
        sim::LumoDeviceConfig config;
        config.midi.pacing = sim::MidiPacing::Instant;
        return config;
    }
    UsbCaptureTest()
        : UsbBusTest(Config(), platform::TimeMode::Virtual, TestFile(".pcap")), capture(TestFile(".pcap"))
    {
    }
    // Runs before the base class is destroyed, so the machine may still have the file open; on
    // Linux the name can be removed all the same.
    ~UsbCaptureTest() override { fs::remove(capture); }

    // Skipping here keeps the test body from running, so `tshark` has a value wherever it is
    // dereferenced.
    void SetUp() override
    {
        tshark = FindTshark();
        if (!tshark) {
            GTEST_SKIP() << "tshark is not installed (Debian package tshark; tools/install-deps.sh installs it), "
                            "so no capture is checked against Wireshark's dissectors";
        }
    }

    // tshark's `-T fields` rows for the packets `filter` selects; fails the
    // test when tshark does.
    std::vector<Row> Fields(const std::string& filter, const std::vector<std::string>& fields)
    {
        // The filter is put between double quotes for the shell, so it must not hold bare ones
        // itself. The machine is still alive at this point, so the records of finished transfers
        // must already have reached the file.
        const TsharkRun run = RunTshark(*tshark, capture, "-Y \"" + filter + "\" " + FieldArguments(fields));
        EXPECT_EQ(run.exitCode, 0) << run.errors;
        return Rows(run.output, fields);
    }

    // A bulk transfer on the MIDI function, waited for; the bytes that came back (IN).
    std::vector<UCHAR> Bulk(UCHAR address, std::vector<UCHAR> data)
    {
        const USBD_PIPE_INFORMATION* pipe = FindPipe(Midi(), address);
        // ASSERT macros cannot be used in a function that returns a value, hence the EXPECT and
        // the separate return.
        EXPECT_NE(pipe, nullptr);
        if (pipe == nullptr) {
            return {};
        }
        URB urb{};
        UsbBuildInterruptOrBulkTransferRequest(
            &urb, static_cast<USHORT>(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)), pipe->PipeHandle, data.data(),
            nullptr, static_cast<ULONG>(data.size()),
            USB_ENDPOINT_DIRECTION_IN(address) ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, nullptr);
        EXPECT_EQ(Sync(Midi(), &urb), STATUS_SUCCESS);
        data.resize(urb.UrbBulkOrInterruptTransfer.TransferBufferLength);
        return data;
    }

    fs::path capture;
    std::optional<fs::path> tshark;
};

// What each stream of the run handed back, packet by packet, against what
// tshark finds in the capture for its endpoint.
void ExpectIsoCompletionsMatch(const IsoStream& stream, const std::vector<Row>& completions)
{
    // Entry i of the capture is paired with the stream's status i, so both lists must be in
    // completion order.
    ASSERT_EQ(completions.size(), stream.irpStatuses.size());
    std::vector<ULONG> lengths;
    std::vector<bool> delivered;
    for (size_t i = 0; i < completions.size(); ++i) {
        const Row& urb = completions[i];
        SCOPED_TRACE("completion " + std::to_string(i) + " in frame " + urb.at("frame.number"));
        // A cancelled URB is an unlinked one; every other came back with success, or all its packets late.
        if (stream.irpStatuses[i] == STATUS_CANCELLED) {
            // -104 is -ECONNRESET, Linux's status for an unlinked URB; the -18 accepted below is
            // -EXDEV.
            EXPECT_EQ(urb.at("usb.urb_status"), "-104");
        } else {
            const std::string& status = urb.at("usb.urb_status");
            EXPECT_TRUE(status == "0" || status == "-18") << status;
        }
        // tshark joins a field's repeated values with commas, one for each packet of the URB. They
        // are strung together over all URBs, since the stream keeps one flat list.
        for (const std::string& length : Split(urb.at("usb.iso.iso_len"), ',')) {
            lengths.push_back(static_cast<ULONG>(std::stoul(length)));
        }
        for (const std::string& status : Split(urb.at("usb.iso.iso_status"), ',')) {
            // Only delivered or not is compared, because the two sides use different codes: errno
            // values in the capture, USBD_STATUS in the stream.
            delivered.push_back(status == "0");
        }
    }
    EXPECT_EQ(lengths, stream.lengths);
    std::vector<bool> expected;
    for (USBD_STATUS status : stream.statuses) {
        expected.push_back(status == USBD_STATUS_SUCCESS);
    }
    EXPECT_EQ(delivered, expected);
}

TEST_F(UsbCaptureTest, WiresharkDecodesEnumerationRateChangeStreamingAndSysEx)
{
    // A rate the clock source refuses, then 44.1 kHz, then back to 48 kHz.
    ASSERT_EQ(SetSampleRate(44000), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(SetSampleRate(44100), STATUS_SUCCESS);
    // The rate has to end at 48 kHz: the packet size and the feedback value checked below both
    // assume six frames per microframe.
    ASSERT_EQ(SetSampleRate(48000), STATUS_SUCCESS);

    // One second of streaming at 48 kHz: capture, playback and its feedback.
    const std::vector<USBD_PIPE_INFORMATION> captureSetting = SelectAlternate(Audio(), 2, 1);
    const std::vector<USBD_PIPE_INFORMATION> playbackSetting = SelectAlternate(Audio(), 1, 1);
    ASSERT_EQ(captureSetting.size(), 1u);
    // Playback's setting has the data pipe first and the feedback pipe second, and the streams
    // below pick them by index.
    ASSERT_EQ(playbackSetting.size(), 2u);
    constexpr ULONG kPlaybackPacket = 6 * sim::kBytesPerFrame;
    // Runs on from packet to packet and wraps at 256, so the first packet starts 0, 1, 2. The
    // callback holds a reference to it, so it is declared before the stream.
    UCHAR sample = 0;
    IsoStream captureStream(Audio()->LowerDevice, captureSetting[0], 4, 8);
    IsoStream feedbackStream(Audio()->LowerDevice, playbackSetting[1], 4, 1);
    IsoStream playbackStream(Audio()->LowerDevice, playbackSetting[0], 4, 8, [&sample](PUCHAR data) {
        for (ULONG i = 0; i < kPlaybackPacket; ++i) {
            data[i] = sample++;
        }
        return kPlaybackPacket;
    });
    captureStream.Start();
    feedbackStream.Start();
    playbackStream.Start();
    RunMs(1000);
    // The streams must be stopped before the capture is read, so that the URBs still pending have
    // their completions in the file.
    captureStream.Stop(Clock());
    feedbackStream.Stop(Clock());
    playbackStream.Stop(Clock());
    // One second has 8000 microframes, with one packet in each.
    ASSERT_GE(captureStream.lengths.size(), 8000u);

    // A SysEx message to the firmware, and one back from it.
    const std::vector<UCHAR> request = {0xF0, 0x7D, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xF7};
    // The two lengths end differently: nine bytes fill three packets, while five leave two bytes
    // for the last one.
    const std::vector<UCHAR> reply = {0xF0, 0x7D, 0x10, 0x11, 0xF7};
    std::vector<std::vector<UCHAR>> toFirmware;
    device.SetFirmwareHook([&](std::span<const std::uint8_t> message) {
        toFirmware.emplace_back(message.begin(), message.end());
    });
    const std::vector<UCHAR> out = EventPackets(sim::kControlCable, request);
    EXPECT_EQ(Bulk(sim::kMidiOutEndpoint, out).size(), out.size());
    ASSERT_EQ(toFirmware.size(), 1u);
    device.SendFromFirmware(reply);
    EXPECT_EQ(Bulk(sim::kMidiInEndpoint, std::vector<UCHAR>(512)), EventPackets(sim::kControlCable, reply));

    // The whole file reads without an error, and nothing in it is malformed.
    const TsharkRun whole = RunTshark(*tshark, capture, "-Y \"_ws.malformed || _ws.expert.severity >= \\\"Error\\\"\"");
    EXPECT_EQ(whole.exitCode, 0) << whole.errors;
    EXPECT_EQ(whole.output.substr(0, 2000), "") << "malformed packets or decoding errors";

    // --- Control transfers: enumeration, the function drivers' requests, the rate changes.
    const std::vector<std::string> controlFields = {
        "frame.number",       "usb.urb_type",      "usb.request_in",      "usb.urb_status",
        "usb.device_address", "usb.bmRequestType", "usb.setup.bRequest",  "usb.setup.wValue",
        "usb.setup.wIndex",   "usb.setup.wLength", "usb.data_fragment",   "usb.bDescriptorType",
        "usb.idVendor",       "usb.idProduct",     "usb.bInterfaceClass", "usb.bInterfaceSubClass",
        "usb.bString",        "usb.bAlternateSetting"};
    // In usbmon's numbering 0 is isochronous, 1 interrupt, 2 control and 3 bulk.
    const std::vector<Row> control = Fields("usb.transfer_type == 2", controlFields);
    ASSERT_GT(control.size(), 2u);

    // SET_ADDRESS goes to address 0; Wireshark lists the header's address, then the one the request gives.
    EXPECT_EQ(control[0].at("usb.urb_type"), "'S'");
    EXPECT_EQ(control[0].at("usb.setup.bRequest"), "5");
    EXPECT_EQ(control[0].at("usb.device_address"), "0,1");
    EXPECT_EQ(control[1].at("usb.urb_type"), "'C'");
    EXPECT_EQ(control[1].at("usb.urb_status"), "0");

    // Finds the completion whose request_in field names the submission's frame, or returns null if
    // there is none. The pointer leads into `control`, which does not change afterwards.
    auto completionOf = [&](const Row& submission) -> const Row* {
        for (const Row& row : control) {
            if (row.at("usb.request_in") == submission.at("frame.number")) {
                return &row;
            }
        }
        return nullptr;
    };

    bool deviceDescriptor = false;
    bool configuration = false;
    bool product = false;
    std::vector<std::string> requests;
    std::vector<std::string> rates;
    std::vector<std::string> rateStatuses;
    std::vector<std::string> alternateSettings;
    for (const Row& row : control) {
        // A submission carries the setup packet and an IN completion the data returned, so
        // requests are gathered from the former and descriptors from the latter.
        if (row.at("usb.urb_type") == "'S'") {
            requests.push_back(row.at("usb.setup.bRequest"));
            // UAC2 SET CUR of the clock source's sampling frequency: interface 0, clock 1.
            if (row.at("usb.bmRequestType") == "0x21" && row.at("usb.setup.bRequest") == "1" &&
                row.at("usb.setup.wValue") == "0x0100" && row.at("usb.setup.wIndex") == "256") {
                // 256 is 0x0100: the clock's id in the high byte, the interface in the low one. A
                // sampling frequency takes four bytes.
                EXPECT_EQ(row.at("usb.setup.wLength"), "4");
                rates.push_back(row.at("usb.data_fragment"));
                const Row* completion = completionOf(row);
                // A refusal shows only in the completion. The word "none" makes a missing
                // completion fail the comparison further down.
                rateStatuses.push_back(completion != nullptr ? completion->at("usb.urb_status") : "none");
            }
            // 11 is SET_INTERFACE, which the two SelectAlternate calls above cause.
            if (row.at("usb.setup.bRequest") == "11") {
                alternateSettings.push_back(row.at("usb.bAlternateSetting"));
            }
            continue;
        }
        // Lists the types of all descriptors in the answer, in order. A read of the configuration
        // header alone gives just 0x02 and so does not count as the whole configuration.
        const std::string& types = row.at("usb.bDescriptorType");
        if (types == "0x01") {
            deviceDescriptor = true;
            EXPECT_EQ(row.at("usb.idVendor"), "0x2f3a");
            EXPECT_EQ(row.at("usb.idProduct"), "0x0102");
        } else if (types.starts_with("0x02,0x0b,0x04,0x24")) {
            // The whole configuration: association, audio control, class-specific descriptors...
            configuration = true;
            EXPECT_NE(types.find("0x05,0x25"), std::string::npos) << "no class-specific endpoint descriptor";
            // Seven descriptors for five interfaces, since every alternate setting has one of its
            // own.
            EXPECT_EQ(Split(row.at("usb.bInterfaceClass"), ','), std::vector<std::string>(7, "0x01"));
            // Audio control, four streaming settings, MIDI's audio control and MIDI streaming.
            EXPECT_EQ(row.at("usb.bInterfaceSubClass"), "0x01,0x02,0x02,0x02,0x02,0x01,0x03");
        } else if (row.at("usb.bString") == "Lumo i2") {
            product = true;
        }
    }
    EXPECT_TRUE(deviceDescriptor);
    EXPECT_TRUE(configuration);
    EXPECT_TRUE(product);
    // SET_ADDRESS, GET_DESCRIPTOR, SET_CONFIGURATION and SET_INTERFACE.
    for (const char* request : {"5", "6", "9", "11"}) {
        EXPECT_NE(std::find(requests.begin(), requests.end(), request), requests.end()) << "bRequest " << request;
    }
    // Four little-endian bytes each: 44000 is 0xABE0 and shows as e0ab0000, 44100 is 0xAC44 and
    // 48000 is 0xBB80.
    EXPECT_EQ(rates, (std::vector<std::string>{"e0ab0000", "44ac0000", "80bb0000"}));
    EXPECT_EQ(rateStatuses, (std::vector<std::string>{"-32", "0", "0"}));  // the refused rate STALLs: -EPIPE
    EXPECT_EQ(alternateSettings, (std::vector<std::string>{"1", "1"}));

    // --- Isochronous URBs: each stream's completions, packet by packet.
    const std::vector<std::string> isoFields = {"frame.number",      "usb.urb_type",        "usb.endpoint_address",
                                                "usb.urb_status",    "usb.iso.iso_len",     "usb.iso.iso_status",
                                                "usb.iso.data",      "usb.copy_of_transfer_flags"};
    std::map<std::string, std::vector<Row>> submissions;
    std::map<std::string, std::vector<Row>> completions;
    for (Row& row : Fields("usb.transfer_type == 0", isoFields)) {
        auto& list = row.at("usb.urb_type") == "'S'" ? submissions : completions;
        // The endpoint is read as the key before push_back moves the row away.
        list[row.at("usb.endpoint_address")].push_back(std::move(row));
    }
    // Bit 7 of an address marks an IN endpoint, so 0x81 and 0x01 are two different endpoints with
    // the same number.
    const std::string captureEp = "0x82";
    const std::string feedbackEp = "0x81";
    const std::string playbackEp = "0x01";
    for (const std::string& endpoint : {captureEp, feedbackEp, playbackEp}) {
        SCOPED_TRACE("endpoint " + endpoint);
        // Equal counts mean that each submitted URB also ended, those cancelled by Stop included.
        EXPECT_EQ(submissions[endpoint].size(), completions[endpoint].size());
        // ASAP; IN endpoints carry the direction flag.
        EXPECT_EQ(submissions[endpoint].at(0).at("usb.copy_of_transfer_flags"),
                  endpoint == playbackEp ? "0x00000002" : "0x00000202");
    }
    {
        SCOPED_TRACE("capture");
        ExpectIsoCompletionsMatch(captureStream, completions[captureEp]);
        // The packets' bytes, taken from their offsets in the URB buffers, are the stream's.
        std::vector<UCHAR> received;
        for (const Row& urb : completions[captureEp]) {
            for (const std::string& packet : Split(urb.at("usb.iso.data"), ',')) {
                const std::vector<UCHAR> bytes = FromHex(packet);
                received.insert(received.end(), bytes.begin(), bytes.end());
            }
        }
        EXPECT_TRUE(received == captureStream.received) << "capture data differs from what the stream received";
    }
    {
        SCOPED_TRACE("feedback");
        ExpectIsoCompletionsMatch(feedbackStream, completions[feedbackEp]);
        // 48 kHz: six frames per microframe, 16.16.
        for (const Row& urb : completions[feedbackEp]) {
            // URBs that were cancelled or came late are left out, as they need not hold a feedback
            // value.
            if (urb.at("usb.urb_status") == "0") {
                // The bytes 00 00 06 00 are 0x00060000 in little-endian order, which is 6.0 in
                // 16.16.
                EXPECT_EQ(urb.at("usb.iso.data"), "00000600") << "frame " << urb.at("frame.number");
            }
        }
    }
    {
        SCOPED_TRACE("playback");
        ExpectIsoCompletionsMatch(playbackStream, completions[playbackEp]);
        // The submission carries the samples; the first packet of the first URB is the first bytes sent.
        const std::vector<UCHAR> first = FromHex(Split(submissions[playbackEp].at(0).at("usb.iso.data"), ',').at(0));
        ASSERT_EQ(first.size(), kPlaybackPacket);
        for (ULONG i = 0; i < kPlaybackPacket; ++i) {
            // The cast wraps at 256 just as the sample counter does.
            EXPECT_EQ(first[i], static_cast<UCHAR>(i));
        }
    }

    // --- USB-MIDI: the SysEx in event packets, both ways, on cable 2.
    const std::vector<std::string> midiFields = {"usb.urb_type", "usb.endpoint_address", "usbaudio.midi.cable_number",
                                                 "usbaudio.midi.code_index", "usbaudio.midi.event",
                                                 "usbaudio.sysex.reassembled.data"};
    // Writes two lower-case digits for each byte, the form in which tshark prints byte fields.
    auto hex = [](const std::vector<UCHAR>& bytes) {
        std::string text;
        for (UCHAR byte : bytes) {
            char digits[3];
            std::snprintf(digits, sizeof(digits), "%02x", byte);
            text += digits;
        }
        return text;
    };
    // Only records that carry event packets match: the submission of the OUT transfer and the
    // completion of the IN one. Their counterparts hold no MIDI data.
    const std::vector<Row> midi = Fields("usbaudio.midi.event", midiFields);
    ASSERT_EQ(midi.size(), 2u);
    EXPECT_EQ(midi[0].at("usb.urb_type"), "'S'");
    EXPECT_EQ(midi[0].at("usb.endpoint_address"), "0x03");
    EXPECT_EQ(midi[0].at("usbaudio.midi.cable_number"), "0x02,0x02,0x02");
    EXPECT_EQ(midi[0].at("usbaudio.midi.code_index"), "0x04,0x04,0x07");  // starts, continues, ends with three
    EXPECT_EQ(midi[0].at("usbaudio.midi.event"), "f07d01,020304,0506f7");
    EXPECT_EQ(midi[0].at("usbaudio.sysex.reassembled.data"), hex(request));
    EXPECT_EQ(midi[1].at("usb.urb_type"), "'C'");
    EXPECT_EQ(midi[1].at("usb.endpoint_address"), "0x83");
    EXPECT_EQ(midi[1].at("usbaudio.midi.code_index"), "0x04,0x06");  // ends with two
    // The second packet's padding byte is not part of the event, so only 11 and F7 show.
    EXPECT_EQ(midi[1].at("usbaudio.midi.event"), "f07d10,11f7");
    EXPECT_EQ(midi[1].at("usbaudio.sysex.reassembled.data"), hex(reply));
}

// Data past the limit is cut; the pcap record and the usbmon header still say
// how long it was, so a reader shows a cut packet, not a broken one. The
// isochronous descriptors are all kept.
TEST(UsbmonCaptureTest, DataPastTheLimitIsCutAndTheRecordSaysHowLongItWas)
{
    using namespace platform::usb;
    const fs::path path = TestFile(".pcap");
    std::vector<UCHAR> data(40);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<UCHAR>(i);
    }
    // Status, offset and length: the first packet brought 20 bytes, the second came late with
    // none, which is the one error counted below.
    const UsbmonIsoPacket packets[] = {{0, 0, 20}, {-EXDEV, 20, 0}};
    {
        // Keeps at most 16 bytes of data. The inner scope destroys the capture before the file is
        // read back.
        UsbmonCapture capture(path, 16);
        UsbmonEvent event;
        event.id = 0x1234;
        event.type = UsbmonEventType::Completion;
        event.transferType = UsbmonTransferType::Isochronous;
        event.endpoint = 0x82;
        event.device = 5;
        event.time = 100 * 10'000'000LL + 1234;  // 100 s and 123.4 us
        // Three sizes have to stay apart: 20 bytes transferred, 40 bytes of data offered, 16 bytes
        // kept.
        event.length = 20;
        event.data = data;
        event.errorCount = 1;
        event.packets = packets;
        capture.Record(event);
    }

    const std::vector<UCHAR> file = ReadFile(path);
    // 104 bytes of headers, two descriptors of 16 and 16 bytes of data make 152.
    ASSERT_EQ(file.size(), kFirstPayload + 2 * kUsbmonIsoDescriptorLength + 16);
    // The magic number of pcap files with microsecond time stamps, here in little-endian order.
    EXPECT_EQ(U32(file, 0), 0xA1B2C3D4u);
    EXPECT_EQ(U32(file, 20), kLinkTypeUsbLinuxMmapped);
    EXPECT_EQ(U32(file, 24), 100u);
    // The record counts whole microseconds, so 123.4 is stored as 123.
    EXPECT_EQ(U32(file, 28), 123u);
    EXPECT_EQ(U32(file, 32), 64u + 32 + 16);  // captured
    EXPECT_EQ(U32(file, 36), 64u + 32 + 40);  // on the wire
    EXPECT_EQ(U32(file, kFirstRecord + 32), 20u);  // the transfer's length
    EXPECT_EQ(U32(file, kFirstRecord + 36), 16u);  // the data kept
    EXPECT_EQ(I32(file, kFirstRecord + 40), 1);    // error count
    EXPECT_EQ(I32(file, kFirstRecord + 44), 2);    // descriptors of the URB
    EXPECT_EQ(U32(file, kFirstRecord + 60), 2u);   // descriptors in the record
    // A descriptor begins with its packet's status; this is the second one's.
    EXPECT_EQ(I32(file, kFirstPayload + kUsbmonIsoDescriptorLength), -EXDEV);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 16, file.end() - 16));

    // tshark is optional here, as the byte checks above stand without it.
    if (const auto tshark = FindTshark()) {
        const TsharkRun run = RunTshark(*tshark, path,
                                        "-T fields -e frame.len -e frame.cap_len -e usb.urb_len -e usb.data_len "
                                        "-e usb.iso.iso_status -e _ws.malformed");
        EXPECT_EQ(run.exitCode, 0) << run.errors;
        // 136 is 64 + 32 + 40 on the wire and 112 is 64 + 32 + 16 kept. The last field, for
        // malformed packets, is empty, which leaves a tab before the newline.
        EXPECT_EQ(run.output, "136\t112\t20\t16\t0,-18\t\n");
    }
    fs::remove(path);
}

// LUMO_USB_CAPTURE records a machine whose options name no capture file.
TEST(UsbCaptureSwitchTest, EnvironmentVariableRecordsAMachine)
{
    const fs::path path = TestFile(".pcap");
    // Sets the variable, replacing any value it had, and removes it on destruction so that later
    // tests in the process do not record as well.
    struct Variable {
        explicit Variable(const fs::path& value) { ::setenv("LUMO_USB_CAPTURE", value.c_str(), 1); }
        ~Variable() { ::unsetenv("LUMO_USB_CAPTURE"); }
    };
    {
        // Declared before the machine, so it outlives the machine it is plugged into.
        sim::LumoDevice device;
        // An optional allows the variable to be removed before the scope ends.
        std::optional<Variable> variable(std::in_place, path);
        platform::Machine machine;
        // The variable is gone before the device is plugged in, yet the plugging is recorded, so
        // the machine has to take the name during its construction.
        variable.reset();
        EXPECT_NE(machine.Usb().Plug(device), 0u);
    }

    // The first record: SET_ADDRESS submitted to the new device.
    const std::vector<UCHAR> file = ReadFile(path);
    // The checks below index the file without bounds checks, so it must hold at least one complete
    // usbmon header.
    ASSERT_GE(file.size(), kFirstPayload);
    EXPECT_EQ(U32(file, 20), platform::usb::kLinkTypeUsbLinuxMmapped);
    EXPECT_EQ(file[kFirstRecord + 8], 'S');
    EXPECT_EQ(file[kFirstRecord + 9], static_cast<UCHAR>(platform::usb::UsbmonTransferType::Control));
    EXPECT_EQ(file[kFirstRecord + 11], 0);  // device address 0
    // The setup packet starts at byte 40 of the usbmon header, and its second byte is the request
    // code.
    EXPECT_EQ(file[kFirstRecord + 41], USB_REQUEST_SET_ADDRESS);
    fs::remove(path);
}

}  // namespace
}  // namespace usbtest
