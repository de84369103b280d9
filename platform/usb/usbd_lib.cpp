// The USBD library: descriptor parsing and select-configuration URBs. The
// descriptors come from the device, so every walk is bounded by the
// configuration's wTotalLength and stops at a descriptor that is too short or
// runs past the end.
#include <usbdlib.h>

#include "kernel.h"

namespace {

// Finds descriptors inside a caller's buffer and lays out a select-configuration URB from a list
// of them. Both parse functions rest on DescriptorAt for their bounds: USBD_ParseDescriptors steps
// from one accepted descriptor to the next, and USBD_ParseConfigurationDescriptorEx filters the
// interface descriptors that walk returns. What they return points into the caller's buffer, so it
// lives only as long as that buffer. Nothing is kept between calls.
constexpr ULONG kUsbdTag = platform::MakeTag("USBD");

// The descriptor at `position` if it lies wholly inside [begin, end).
PUSB_COMMON_DESCRIPTOR DescriptorAt(const UCHAR* begin, const UCHAR* end, const UCHAR* position)
{
    // Two bytes must remain before bLength and bDescriptorType can be read at all.
    if (position < begin || position >= end || end - position < static_cast<ptrdiff_t>(sizeof(USB_COMMON_DESCRIPTOR))) {
        return nullptr;
    }
    auto* descriptor = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<UCHAR*>(position));
    // A bLength of 0 would keep the walk on the same spot forever, so anything under 2 is refused.
    // A bLength of 9 with 4 bytes left is refused too.
    if (descriptor->bLength < sizeof(USB_COMMON_DESCRIPTOR) || descriptor->bLength > end - position) {
        return nullptr;
    }
    return descriptor;
}

}  // namespace

// The descriptor at StartPosition itself can match, so a caller looking for the next one must pass
// a position past the last result. TotalLength bytes must be readable.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType)
{
    if (DescriptorBuffer == nullptr) {
        return nullptr;
    }
    const auto* begin = static_cast<const UCHAR*>(DescriptorBuffer);
    const auto* end = begin + TotalLength;
    const auto* position = static_cast<const UCHAR*>(StartPosition);
    while (PUSB_COMMON_DESCRIPTOR descriptor = DescriptorAt(begin, end, position)) {
        if (descriptor->bDescriptorType == DescriptorType) {
            return descriptor;
        }
        position += descriptor->bLength;
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    if (ConfigurationDescriptor == nullptr) {
        return nullptr;
    }
    const auto* begin = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);
    // The walk trusts this length, so the caller must hold that many bytes in memory, not just the
    // 9-byte header.
    const ULONG totalLength = ConfigurationDescriptor->wTotalLength;
    PVOID position = StartPosition;
    while (PUSB_COMMON_DESCRIPTOR found =
               USBD_ParseDescriptors(ConfigurationDescriptor, totalLength, position, USB_INTERFACE_DESCRIPTOR_TYPE)) {
        auto* next = reinterpret_cast<UCHAR*>(found) + found->bLength;
        // The walk guarantees only the two common bytes. A shorter interface descriptor is stepped
        // over, not matched, because its fields would lie in the next descriptor.
        if (found->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* candidate = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(found);
            // -1 matches anything. The fields are unsigned bytes, so a real value of 0xFF compares
            // as 255 and can't be mistaken for it.
            if ((InterfaceNumber == -1 || candidate->bInterfaceNumber == InterfaceNumber) &&
                (AlternateSetting == -1 || candidate->bAlternateSetting == AlternateSetting) &&
                (InterfaceClass == -1 || candidate->bInterfaceClass == InterfaceClass) &&
                (InterfaceSubClass == -1 || candidate->bInterfaceSubClass == InterfaceSubClass) &&
                (InterfaceProtocol == -1 || candidate->bInterfaceProtocol == InterfaceProtocol)) {
                return candidate;
            }
        }
        if (next >= begin + totalLength) {
            break;
        }
        position = next;
    }
    return nullptr;
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList, const std::source_location& Caller)
{
    if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) {
        return nullptr;
    }

    // The URB holds one USBD_INTERFACE_INFORMATION per listed interface, each
    // followed by its pipes.
    size_t size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    ULONG interfaceCount = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
        ++interfaceCount;
    }
    // With an empty list the sum leaves out the embedded Interface member; the full structure is
    // allocated instead.
    if (interfaceCount == 0) {
        size = sizeof(struct _URB_SELECT_CONFIGURATION);
    }
    // The URB's length is passed on as a USHORT below, and a larger size would be cut short by
    // that cast.
    if (size > MAXUSHORT) {
        return nullptr;
    }

    auto* urb = static_cast<PURB>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kUsbdTag, Caller));
    if (urb == nullptr) {
        return nullptr;
    }

    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        const USB_INTERFACE_DESCRIPTOR* descriptor = entry->InterfaceDescriptor;
        info->Length = GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints);
        info->InterfaceNumber = descriptor->bInterfaceNumber;
        info->AlternateSetting = descriptor->bAlternateSetting;
        info->NumberOfPipes = descriptor->bNumEndpoints;
        for (ULONG pipe = 0; pipe < descriptor->bNumEndpoints; ++pipe) {
            info->Pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[pipe].PipeFlags = 0;
        }
        // Points into the URB, so it is valid only while the URB is. Every failure returns
        // earlier, leaving the caller's list untouched.
        entry->Interface = info;
        // Entries vary in size with their pipe count, so the step is in bytes. It must add up to
        // what the sizing loop counted.
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
    }

    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), ConfigurationDescriptor);
    return urb;
}
