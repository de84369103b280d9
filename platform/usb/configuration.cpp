// Configuration descriptors as the hub sees them: reading them at
// enumeration, finding the functions of a composite device by their
// interface association descriptors, cutting one function's view out of the
// whole, and opening the pipes of a selected interface.
//
// Everything here reads bytes the device sent: every walk is bounded by the
// bytes actually received and stops at a descriptor that is too short or runs
// past the end.
#include "usb_internal.h"

#include <algorithm>

namespace platform::usb {

namespace {

// A configuration descriptor shorter than this is treated as no header at all, which is what lets
// FunctionView patch bytes 2 to 4 without further checks.
constexpr size_t kConfigurationHeaderLength = 9;
// The largest length a setup packet's 16-bit length field can ask for.
constexpr USHORT kReadEverything = 0xFFFF;
// Counts the first try too; an answer that is acknowledged but too short uses up a try just like a
// stall or an error.
constexpr ULONG kDescriptorAttempts = 3;
constexpr USHORT kEnglishUnitedStates = 0x0409;

// Calls visit(offset, length, type) for each whole descriptor from `start` on.
template <typename Visit>
void ForEachDescriptor(std::span<const UCHAR> bytes, size_t start, Visit visit)
{
    // Both the length and the type byte must lie inside the span before either is read.
    for (size_t i = start; i + 2 <= bytes.size();) {
        const size_t length = bytes[i];
        // A length of 0 would keep the walk on the same spot for good. The subtraction cannot
        // wrap, since the loop condition holds i below the size. With 20 bytes and i at 18, a
        // descriptor claiming 9 bytes exceeds the 2 left, so the walk ends there.
        if (length < 2 || length > bytes.size() - i) {
            return;
        }
        visit(i, length, bytes[i + 1]);
        i += length;
    }
}

// Reads a little-endian value: bytes 0x20, 0x01 give 0x0120. Nothing is checked here, so the
// caller must know that offset + 1 is inside the span.
USHORT Word(std::span<const UCHAR> bytes, size_t offset)
{
    return static_cast<USHORT>(bytes[offset] | (bytes[offset + 1] << 8));
}

// The first descriptor is the configuration header when it is long enough; its
// type is not checked, so that a device answering with a wrong type still has
// its answer passed on for the driver to judge.
size_t HeaderLength(std::span<const UCHAR> bytes)
{
    // A header longer than 9 bytes is accepted, and walks then start after its stated length. Zero
    // can stand for "unusable" because a usable header is never shorter than 9.
    if (bytes.size() < kConfigurationHeaderLength || bytes[0] < kConfigurationHeaderLength ||
        bytes[0] > bytes.size()) {
        return 0;
    }
    return bytes[0];
}

// The size of `data` on entry is both the room and the length requested, so it must fit in 16
// bits. On return it is the number of bytes received, or 0 when the device did not acknowledge.
TransferResult ControlIn(UsbDeviceModel& model, UCHAR request, USHORT value, USHORT index, std::vector<UCHAR>& data)
{
    const SetupPacket setup{0x80, request, value, index, static_cast<USHORT>(data.size())};
    TransferResult result = model.Control(setup, data);
    if (result.handshake == Handshake::Ack) {
        // The minimum means this only ever shrinks the buffer, even if the model reports more than
        // was asked for.
        data.resize(std::min(result.length, data.size()));
    } else {
        data.clear();
    }
    return result;
}

// Asks for `length` bytes but settles for any acknowledged answer of at least `minimum`, so
// callers may index up to `minimum` and must check the size beyond it.
std::optional<std::vector<UCHAR>> ReadDescriptor(UsbDeviceModel& model, UCHAR type, UCHAR index, USHORT languageId,
                                                 USHORT length, size_t minimum)
{
    for (ULONG attempt = 0; attempt < kDescriptorAttempts; ++attempt) {
        // A new buffer for each try: ControlIn takes the request length from its size and trims it
        // afterwards.
        std::vector<UCHAR> data(length);
        const TransferResult result = ControlIn(model, USB_REQUEST_GET_DESCRIPTOR,
                                                USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(type, index), languageId, data);
        if (result.handshake == Handshake::Ack && data.size() >= minimum) {
            return data;
        }
    }
    return std::nullopt;
}

std::u16string StringFrom(const std::vector<UCHAR>& descriptor)
{
    std::u16string text;
    if (descriptor.size() < 2) {
        return text;
    }
    // Neither the stated length nor the received count is enough alone. If the descriptor says 8
    // but 7 bytes came, the loop takes the units at 2 and 4 and drops the odd byte at 6.
    const size_t end = std::min<size_t>(descriptor[0], descriptor.size());
    for (size_t i = 2; i + 1 < end; i += 2) {
        text.push_back(static_cast<char16_t>(descriptor[i] | (descriptor[i + 1] << 8)));
    }
    return text;
}

std::u16string ReadString(UsbDeviceModel& model, UCHAR index, USHORT languageId)
{
    // Index 0 means the device has no such string; requesting it would return the table of
    // language IDs instead of text.
    if (index == 0) {
        return {};
    }
    // 255 is the most a one-byte descriptor length can state. A string that cannot be read becomes
    // empty text, so it does not make enumeration fail.
    auto descriptor = ReadDescriptor(model, USB_STRING_DESCRIPTOR_TYPE, index, languageId, 255, 2);
    return descriptor ? StringFrom(*descriptor) : std::u16string();
}

}  // namespace

// The first match wins if a device repeats a setting. The pointer is into `settings` and lasts
// only while that vector is unchanged.
const AlternateSetting* Configuration::Find(UCHAR number, UCHAR alternate) const
{
    for (const AlternateSetting& setting : settings) {
        if (setting.number == number && setting.alternate == alternate) {
            return &setting;
        }
    }
    return nullptr;
}

// Works in two passes: the walk collects settings and associations in descriptor order, then
// interfaces are grouped into functions. An unusable header gives a configuration without
// functions, at which EnumerateDevice stops.
Configuration ParseConfiguration(std::span<const UCHAR> bytes)
{
    Configuration configuration;
    const size_t header = HeaderLength(bytes);
    if (header == 0) {
        return configuration;
    }
    configuration.value = bytes[5];

    struct Association {
        FunctionDescription function;
        unsigned count;  // bInterfaceCount
    };
    std::vector<Association> associations;
    std::map<UCHAR, UCHAR> interfaceStrings;
    ForEachDescriptor(bytes, header, [&](size_t i, size_t length, UCHAR type) {
        // The length test covers the highest byte read below, i + 8. A descriptor that is too
        // short for its type is passed over without ending the walk.
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            AlternateSetting setting;
            setting.number = bytes[i + 2];
            setting.alternate = bytes[i + 3];
            setting.interfaceClass = bytes[i + 5];
            setting.interfaceSubClass = bytes[i + 6];
            setting.interfaceProtocol = bytes[i + 7];
            if (setting.alternate == 0) {
                // emplace keeps the first entry for a repeated setting 0, in step with Find, which
                // also returns the first.
                interfaceStrings.emplace(setting.number, bytes[i + 8]);
            }
            configuration.settings.push_back(std::move(setting));
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
                   !configuration.settings.empty()) {
            // An endpoint belongs to the setting most recently seen; one that comes before any
            // interface is dropped. Endpoint descriptors longer than the standard size are
            // accepted and their extra bytes ignored.
            configuration.settings.back().endpoints.push_back(
                {bytes[i + 2], bytes[i + 3], Word(bytes, i + 4), bytes[i + 6]});
        } else if (type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE &&
                   length >= sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR)) {
            // Only noted for now, because the interfaces it covers usually follow it in the table.
            Association association;
            association.function.firstInterface = bytes[i + 2];
            association.count = bytes[i + 3];
            association.function.functionClass = bytes[i + 4];
            association.function.functionSubClass = bytes[i + 5];
            association.function.functionProtocol = bytes[i + 6];
            association.function.stringIndex = bytes[i + 7];
            associations.push_back(std::move(association));
        }
    });

    // Interface numbers in the order they first appear.
    std::vector<UCHAR> numbers;
    for (const AlternateSetting& setting : configuration.settings) {
        // Alternate settings repeat their interface's number: settings 0, 1, 1, 2 give the numbers
        // 0, 1, 2.
        if (std::find(numbers.begin(), numbers.end(), setting.number) == numbers.end()) {
            numbers.push_back(setting.number);
        }
    }

    std::vector<UCHAR> grouped;
    for (auto& [function, count] : associations) {
        for (UCHAR number : numbers) {
            // An interface goes to the first association that covers it, and only once. First
            // interface 1 with count 2 takes 1 and 2, provided they exist.
            if (number >= function.firstInterface && number < function.firstInterface + count &&
                std::find(grouped.begin(), grouped.end(), number) == grouped.end()) {
                function.interfaces.push_back(number);
                grouped.push_back(number);
            }
        }
        // An association that got no interface makes no function.
        if (!function.interfaces.empty()) {
            configuration.functions.push_back(std::move(function));
        }
    }
    // Each interface left over becomes a function of its own, described by its setting 0.
    for (UCHAR number : numbers) {
        if (std::find(grouped.begin(), grouped.end(), number) != grouped.end()) {
            continue;
        }
        const AlternateSetting* setting = configuration.Find(number, 0);
        if (setting == nullptr) {
            continue;  // an interface without setting 0 is not usable
        }
        FunctionDescription function;
        function.firstInterface = number;
        function.interfaces = {number};
        function.functionClass = setting->interfaceClass;
        function.functionSubClass = setting->interfaceSubClass;
        function.functionProtocol = setting->interfaceProtocol;
        // The entry is there: Find has just returned a setting 0 for this number, and the walk
        // recorded a string index for it.
        function.stringIndex = interfaceStrings[number];
        configuration.functions.push_back(std::move(function));
    }
    // Associations were added before the single interfaces, so a device with 0, 1+2 and 3 has them
    // as 1, 0, 3 until this sort.
    std::sort(configuration.functions.begin(), configuration.functions.end(),
              [](const auto& a, const auto& b) { return a.firstInterface < b.firstInterface; });
    return configuration;
}

// Copies the header and the descriptors that belong to the function, then corrects the header's
// interface count and total length. Without a usable header the bytes are returned unchanged.
std::vector<UCHAR> FunctionView(std::span<const UCHAR> configuration, const FunctionDescription& function)
{
    const size_t header = HeaderLength(configuration);
    if (header == 0) {
        return {configuration.begin(), configuration.end()};
    }
    std::vector<UCHAR> view(configuration.begin(), configuration.begin() + static_cast<std::ptrdiff_t>(header));

    // Descriptors between the header and the first interface or association
    // belong to the whole configuration; after that, each belongs to the
    // interface (or association) it follows.
    bool keep = true;
    ForEachDescriptor(configuration, header, [&](size_t i, size_t length, UCHAR type) {
        if (type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE && length >= 3) {
            keep = configuration[i + 2] == function.firstInterface;
        } else if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 3) {
            // Class and endpoint descriptors that follow have no interface number of their own and
            // share this decision, for every alternate setting.
            keep = std::find(function.interfaces.begin(), function.interfaces.end(), configuration[i + 2]) !=
                   function.interfaces.end();
        }
        if (keep) {
            view.insert(view.end(), configuration.begin() + static_cast<std::ptrdiff_t>(i),
                        configuration.begin() + static_cast<std::ptrdiff_t>(i + length));
        }
    });

    view[4] = static_cast<UCHAR>(function.interfaces.size());
    // A total length too small in the device's own table is left as it was, so the driver still
    // sees it. Otherwise the new size goes in low byte first: 300 is stored as 0x2C, 0x01.
    if (Word(configuration, 2) >= kConfigurationHeaderLength) {
        view[2] = static_cast<UCHAR>(view.size());
        view[3] = static_cast<UCHAR>(view.size() >> 8);
    }
    return view;
}

// Each early return leaves `enumerated` unset, and PlugInto then creates no PDOs, though the
// device keeps its port. PlugInto calls this with the controller's lock held.
void EnumerateDevice(Device& device, UsbDeviceModel& model, UCHAR address)
{
    model.BusReset();
    std::vector<UCHAR> none;
    if (model.Control({0x00, USB_REQUEST_SET_ADDRESS, address, 0, 0}, none).handshake != Handshake::Ack) {
        return;
    }
    device.address = address;

    // The minimum equals the full size because the memcpy below copies the whole structure.
    auto deviceDescriptor =
        ReadDescriptor(model, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, sizeof(USB_DEVICE_DESCRIPTOR), sizeof(USB_DEVICE_DESCRIPTOR));
    if (!deviceDescriptor) {
        return;
    }
    std::memcpy(&device.descriptor, deviceDescriptor->data(), sizeof(USB_DEVICE_DESCRIPTOR));

    // The header alone comes first, to learn the total length for the second read.
    auto header = ReadDescriptor(model, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, kConfigurationHeaderLength,
                                 kConfigurationHeaderLength);
    if (!header) {
        return;
    }
    // A device whose wTotalLength is too small still sends its whole table
    // when asked for more; its functions' drivers get to see the fault.
    const USHORT total = Word(*header, 2);
    const USHORT length = total >= kConfigurationHeaderLength ? total : kReadEverything;
    // An answer shorter than the stated total is accepted as long as the header is whole; parsing
    // goes by the bytes received.
    auto configuration =
        ReadDescriptor(model, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, length, kConfigurationHeaderLength);
    if (!configuration) {
        return;
    }
    device.configurationBytes = std::move(*configuration);
    device.configuration = ParseConfiguration(device.configurationBytes);
    if (device.configuration.functions.empty()) {
        return;
    }

    USHORT languageId = kEnglishUnitedStates;
    // String 0 holds language IDs after its two-byte head, so 4 bytes are needed for the first
    // one, the only one used.
    if (auto languages = ReadDescriptor(model, USB_STRING_DESCRIPTOR_TYPE, 0, 0, 255, 4)) {
        languageId = Word(*languages, 2);
    }
    device.serialNumber = ReadString(model, device.descriptor.iSerialNumber, languageId);
    device.product = ReadString(model, device.descriptor.iProduct, languageId);
    for (const FunctionDescription& function : device.configuration.functions) {
        // Functions that share a string index share one read.
        if (function.stringIndex != 0 && !device.functionStrings.contains(function.stringIndex)) {
            device.functionStrings[function.stringIndex] = ReadString(model, function.stringIndex, languageId);
        }
    }
    device.enumerated = true;
}

bool Function::Owns(UCHAR interfaceNumber) const
{
    return std::find(description.interfaces.begin(), description.interfaces.end(), interfaceNumber) !=
           description.interfaces.end();
}

// Searches only the interfaces currently selected, so a handle is no longer found once ClosePipes
// has run. The handle is compared, never followed.
std::shared_ptr<Pipe> Function::FindPipe(PVOID handle) const
{
    if (handle == nullptr) {
        return nullptr;
    }
    for (const auto& [number, selection] : selected) {
        for (const auto& pipe : selection.pipes) {
            if (pipe->handle == handle) {
                return pipe;
            }
        }
    }
    return nullptr;
}

// Each pipe goes both into the device's list, which the bus walks every microframe, and into the
// returned list; ClosePipes later looks for the same pipes under the function's selected
// interface.
std::vector<std::shared_ptr<Pipe>> HostController::State::OpenPipes(Device& device, const AlternateSetting& setting)
{
    std::vector<std::shared_ptr<Pipe>> pipes;
    for (const EndpointDescription& endpoint : setting.endpoints) {
        auto pipe = std::make_shared<Pipe>();
        pipe->handle = NewHandle();
        pipe->endpoint = endpoint;
        pipe->device = &device;
        pipe->type = static_cast<USBD_PIPE_TYPE>(endpoint.attributes & USB_ENDPOINT_TYPE_MASK);

        // Bits 0 to 10 are the packet size and bits 11 and 12 the extra transactions per
        // microframe. A high-speed isochronous field of 0x1400 is 1024 bytes with 2 extra, so
        // 3072.
        const ULONG base = endpoint.maxPacketField & 0x7FF;
        const ULONG additional = (endpoint.maxPacketField >> 11) & 3;
        const bool periodic = pipe->type == UsbdPipeTypeIsochronous || pipe->type == UsbdPipeTypeInterrupt;
        const bool highSpeed = device.speed == Speed::High;
        pipe->maximumPacketSize = highSpeed && periodic ? base * (additional + 1) : base;
        if (highSpeed) {
            // High-speed intervals are powers of two in microframes: 4 gives 1 << 3 = 8. The clamp
            // keeps an interval of 0 from wrapping the subtraction. The period must never be 0, as
            // the bus loop takes the microframe number modulo it.
            const ULONG exponent = std::clamp<ULONG>(endpoint.interval, 1, 16) - 1;
            pipe->period = 1u << exponent;
        } else {
            // Full and low speed: frames, not microframes.
            pipe->period = kMicroframesPerFrame *
                           (pipe->type == UsbdPipeTypeInterrupt ? std::max<ULONG>(endpoint.interval, 1) : 1);
        }
        // The copy for the device must be made before the move below empties `pipe`.
        device.pipes.push_back(pipe);
        pipes.push_back(std::move(pipe));
    }
    return pipes;
}

// Takes the pipes off the schedule at once but only marks their transfers; RunMicroframe removes
// those from the queues and finishes them as cancelled.
void HostController::State::ClosePipes(Function& function, UCHAR interfaceNumber)
{
    auto selection = function.selected.find(interfaceNumber);
    if (selection == function.selected.end()) {
        return;
    }
    Device& device = *function.device;
    for (const auto& pipe : selection->second.pipes) {
        pipe->open = false;
        std::erase(device.pipes, pipe);
        for (Transfer* transfer : pipe->queue) {
            // A transfer whose cancellation was already requested must not enter the list a second
            // time.
            if (!transfer->cancelRequested) {
                transfer->cancelRequested = true;
                cancelled.push_back(transfer);
            }
        }
    }
    // Comes last because `pipe` in the loop refers to an entry of this selection.
    function.selected.erase(selection);
    // Cancelled transfers count as work for NeedsTicks, so an idle bus starts again to finish
    // them.
    EnsureTicking();
}

void HostController::State::CloseAllPipes(Function& function)
{
    // ClosePipes erases the entry it is given, so the loop starts from begin() each time instead
    // of keeping an iterator.
    while (!function.selected.empty()) {
        ClosePipes(function, function.selected.begin()->first);
    }
}

}  // namespace platform::usb
