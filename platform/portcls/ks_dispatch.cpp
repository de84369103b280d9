// KS over IRPs: filters and pins opened with IRP_MJ_CREATE, property and
// event requests with IRP_MJ_DEVICE_CONTROL, and their close.
//
// A filter is opened by its reference string ("\<name>"). A pin is opened
// relative to a filter's file, by the name KSSTRING_Pin followed by a
// backslash and, as raw bytes, a KSPIN_CONNECT and the data format (with its
// attribute list, 8-byte aligned, when the format says it has one).
//
// KS requests are METHOD_NEITHER: the request at Type3InputBuffer, the value
// at UserBuffer. From user mode both are probed and copied before use, and
// only the bytes answered are copied back.
#include "portcls_internal.h"

#include "excpt.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace platform::portcls {

namespace {

constexpr ACCESS_MASK kEventModifyState = 0x0002;
// Limits on what a caller may hand in one request.
constexpr ULONG kMaxRequestBytes = 64 * 1024;

size_t Align8(size_t size) { return (size + 7) & ~size_t{7}; }

KsObject* ObjectOf(PFILE_OBJECT file)
{
    return file != nullptr ? static_cast<KsObject*>(file->FsContext) : nullptr;
}

// A kernel copy of `length` caller bytes at `source` (see CopyIn).
NTSTATUS CopyToKernel(PIRP Irp, const void* source, ULONG length, std::vector<UCHAR>& into)
{
    into.assign(length, 0);
    return CopyIn(Irp, source, length, into.data());
}

std::u16string_view NameOf(const FILE_OBJECT& file)
{
    if (file.FileName.Buffer == nullptr) {
        return {};
    }
    return {file.FileName.Buffer, file.FileName.Length / sizeof(WCHAR)};
}

NTSTATUS CreateFilter(PcDevice& device, PIRP Irp, PFILE_OBJECT file)
{
    std::u16string_view name = NameOf(*file);
    if (!name.empty() && name.front() == u'\\') {
        name.remove_prefix(1);
    }
    Subdevice* subdevice = nullptr;
    {
        std::lock_guard guard(device.lock);
        RegisteredSubdevice* entry = name.empty() ? nullptr : device.Find(name);
        if (entry == nullptr) {
            return Complete(Irp, STATUS_OBJECT_NAME_NOT_FOUND);
        }
        subdevice = entry->subdevice;
        subdevice->PortUnknown()->AddRef();
    }
    auto* filter = new FilterObject;
    filter->kind = KsObjectKind::Filter;
    filter->device = &device;
    filter->subdevice = subdevice;
    filter->pinCounts.assign(subdevice->Descriptor().Get().PinCount, 0);
    file->FsContext = filter;
    InterlockedIncrement(&device.openFilters);
    return Complete(Irp, STATUS_SUCCESS);
}

// Whether a format's type GUIDs fall within a range's (wildcards match all).
bool GuidsMatch(const KSDATARANGE& range, const KSDATAFORMAT& format)
{
    auto match = [](const GUID& rangeGuid, const GUID& formatGuid) {
        return IsEqualGUID(rangeGuid, KSDATAFORMAT_TYPE_WILDCARD) || IsEqualGUID(rangeGuid, formatGuid);
    };
    return match(range.MajorFormat, format.MajorFormat) && match(range.SubFormat, format.SubFormat) &&
           match(range.Specifier, format.Specifier);
}

NTSTATUS CreatePin(PcDevice& device, PIRP Irp, PFILE_OBJECT file)
{
    KsObject* parent = ObjectOf(file->RelatedFileObject);
    if (parent == nullptr || parent->kind != KsObjectKind::Filter) {
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    auto& filter = static_cast<FilterObject&>(*parent);

    // "{pin class}\" then the connection and the format, as bytes.
    const std::u16string_view prefix = KSSTRING_Pin u"\\";
    std::u16string_view name = NameOf(*file);
    if (name.size() < prefix.size() || name.substr(0, prefix.size()) != prefix) {
        return Complete(Irp, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    const auto* bytes = reinterpret_cast<const UCHAR*>(name.data() + prefix.size());
    const size_t length = (name.size() - prefix.size()) * sizeof(WCHAR);
    if (length < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) || length > kMaxRequestBytes) {
        return Complete(Irp, STATUS_INVALID_BUFFER_SIZE);
    }
    KSPIN_CONNECT connect;
    std::memcpy(&connect, bytes, sizeof(connect));
    const UCHAR* formatBytes = bytes + sizeof(KSPIN_CONNECT);
    const size_t formatRoom = length - sizeof(KSPIN_CONNECT);
    KSDATAFORMAT header;
    std::memcpy(&header, formatBytes, sizeof(header));
    if (header.FormatSize < sizeof(KSDATAFORMAT) || header.FormatSize > formatRoom) {
        return Complete(Irp, STATUS_INVALID_BUFFER_SIZE);
    }
    size_t formatLength = header.FormatSize;
    if ((header.Flags & KSDATAFORMAT_ATTRIBUTES) != 0) {
        // The attribute list follows the format, 8-byte aligned, and is passed on with it.
        const size_t listOffset = Align8(header.FormatSize);
        KSMULTIPLE_ITEM list;
        if (listOffset + sizeof(list) > formatRoom) {
            return Complete(Irp, STATUS_INVALID_BUFFER_SIZE);
        }
        std::memcpy(&list, formatBytes + listOffset, sizeof(list));
        if (list.Size < sizeof(list) || list.Size > formatRoom - listOffset) {
            return Complete(Irp, STATUS_INVALID_BUFFER_SIZE);
        }
        formatLength = listOffset + list.Size;
    }

    Subdevice& subdevice = *filter.subdevice;
    const PCPIN_DESCRIPTOR* pin = subdevice.Descriptor().Pin(connect.PinId);
    if (pin == nullptr) {
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    }
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    if (ks.Communication != KSPIN_COMMUNICATION_SINK && ks.Communication != KSPIN_COMMUNICATION_BOTH) {
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    // The standard streaming interface and medium, unless the pin lists others.
    auto listed = [](const KSIDENTIFIER& asked, ULONG count, const KSIDENTIFIER* items, const GUID& standardSet) {
        if (count == 0) {
            return IsEqualGUID(asked.Set, standardSet) && asked.Id == 0;
        }
        for (ULONG i = 0; i < count; ++i) {
            if (IsEqualGUID(asked.Set, items[i].Set) && asked.Id == items[i].Id) {
                return true;
            }
        }
        return false;
    };
    if (!listed(connect.Interface, ks.InterfacesCount, ks.Interfaces, KSINTERFACESETID_Standard) ||
        !listed(connect.Medium, ks.MediumsCount, ks.Mediums, KSMEDIUMSETID_Standard)) {
        return Complete(Irp, STATUS_NO_MATCH);
    }
    bool inRange = false;
    ForEachRange(ks, [&](const KSDATARANGE& range, PKSATTRIBUTE_LIST) {
        inRange = GuidsMatch(range, header);
        return !inRange;
    });
    if (!inRange) {
        return Complete(Irp, STATUS_NO_MATCH);
    }

    // Instance counts: per filter, then across the filters of the port.
    {
        std::lock_guard guard(subdevice.pinLock);
        if (filter.pinCounts[connect.PinId] >= pin->MaxFilterInstanceCount ||
            subdevice.globalPinCounts[connect.PinId] >= pin->MaxGlobalInstanceCount) {
            return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        filter.pinCounts[connect.PinId]++;
        subdevice.globalPinCounts[connect.PinId]++;
    }
    auto undoCount = [&] {
        std::lock_guard guard(subdevice.pinLock);
        filter.pinCounts[connect.PinId]--;
        subdevice.globalPinCounts[connect.PinId]--;
    };

    // The miniport reads the format (and list) from one aligned copy.
    auto format = std::make_unique<LONGLONG[]>((formatLength + 7) / 8);
    std::memcpy(format.get(), formatBytes, formatLength);
    PUNKNOWN portObject = nullptr;
    NTSTATUS status = subdevice.NewPin(connect.PinId, reinterpret_cast<const KSDATAFORMAT*>(format.get()), &portObject);
    if (!NT_SUCCESS(status)) {
        undoCount();
        return Complete(Irp, status);
    }
    auto* object = new PinObject;
    object->kind = KsObjectKind::Pin;
    object->filter = &filter;
    object->filterFile = file->RelatedFileObject;
    ObReferenceObject(object->filterFile);
    object->pinId = connect.PinId;
    object->portObject = portObject;
    file->FsContext = object;
    return Complete(Irp, STATUS_SUCCESS);
}

NTSTATUS EnableEvent(FilterObject& filter, PIRP Irp, const std::vector<UCHAR>& request, void* userData,
                     const std::vector<UCHAR>& data)
{
    if (request.size() < sizeof(KSEVENT) || data.size() < sizeof(KSEVENTDATA)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    KSEVENT event;
    std::memcpy(&event, request.data(), sizeof(event));
    KSEVENTDATA eventData;
    std::memcpy(&eventData, data.data(), sizeof(eventData));
    ULONG pinId = static_cast<ULONG>(-1);
    if (request.size() >= sizeof(KSE_PIN)) {
        KSE_PIN pinEvent;
        std::memcpy(&pinEvent, request.data(), sizeof(pinEvent));
        pinId = pinEvent.PinId;
    }
    const PCFILTER_DESCRIPTOR& descriptor = filter.subdevice->Descriptor().Get();
    const PCEVENT_ITEM* item = nullptr;
    if (descriptor.AutomationTable != nullptr) {
        const PCAUTOMATION_TABLE& table = *descriptor.AutomationTable;
        for (ULONG i = 0; i < table.EventCount; ++i) {
            const auto* candidate = reinterpret_cast<const PCEVENT_ITEM*>(
                reinterpret_cast<const UCHAR*>(table.Events) + size_t{i} * table.EventItemSize);
            if (IsEqualGUID(*candidate->Set, event.Set) && candidate->Id == event.Id) {
                item = candidate;
                break;
            }
        }
    }
    if (item == nullptr || item->Handler == nullptr) {
        return STATUS_NOT_FOUND;
    }
    if (pinId != static_cast<ULONG>(-1) && pinId >= descriptor.PinCount) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((event.Flags & KSEVENT_TYPE_BASICSUPPORT) != 0) {
        PCEVENT_REQUEST support{filter.subdevice->MiniportUnknown(), nullptr, static_cast<ULONG>(-1), item, nullptr,
                                PCEVENT_VERB_SUPPORT, Irp};
        return item->Handler(&support);
    }
    if (eventData.NotificationType != KSEVENTF_EVENT_HANDLE) {
        return STATUS_NOT_SUPPORTED;
    }
    PVOID kernelEvent = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(eventData.EventHandle.Event, kEventModifyState, *ExEventObjectType,
                                                Irp->RequestorMode, &kernelEvent, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* entry = new KSEVENT_ENTRY{event.Set,          event.Id, pinId, static_cast<ULONG>(-1),
                                    static_cast<PKEVENT>(kernelEvent), userData, item, &filter, false};
    PCEVENT_REQUEST add{filter.subdevice->MiniportUnknown(), nullptr, static_cast<ULONG>(-1), item, entry,
                        PCEVENT_VERB_ADD, Irp};
    status = item->Handler(&add);
    if (!NT_SUCCESS(status)) {
        RemoveEventEntry(*filter.subdevice, entry);
        return status;
    }
    filter.events.push_back(entry);
    return STATUS_SUCCESS;
}

NTSTATUS DisableEvent(FilterObject& filter, PIRP Irp, const void* userData)
{
    auto it = std::find_if(filter.events.begin(), filter.events.end(),
                           [&](PKSEVENT_ENTRY entry) { return entry->UserEventData == userData; });
    if (it == filter.events.end()) {
        return STATUS_NOT_FOUND;
    }
    PKSEVENT_ENTRY entry = *it;
    filter.events.erase(it);
    PCEVENT_REQUEST remove{filter.subdevice->MiniportUnknown(), nullptr, static_cast<ULONG>(-1), entry->Item, entry,
                           PCEVENT_VERB_REMOVE, Irp};
    if (entry->Item->Handler != nullptr && filter.subdevice->MiniportUnknown() != nullptr) {
        entry->Item->Handler(&remove);
    }
    RemoveEventEntry(*filter.subdevice, entry);
    return STATUS_SUCCESS;
}

void CloseFilter(PcDevice& device, FilterObject* filter)
{
    for (PKSEVENT_ENTRY entry : filter->events) {
        RemoveEventEntry(*filter->subdevice, entry);
    }
    filter->subdevice->PortUnknown()->Release();
    InterlockedDecrement(&device.openFilters);
    delete filter;
}

void ClosePin(PinObject* pin)
{
    FilterObject& filter = *pin->filter;
    {
        std::lock_guard guard(filter.subdevice->pinLock);
        filter.pinCounts[pin->pinId]--;
        filter.subdevice->globalPinCounts[pin->pinId]--;
    }
    if (pin->portObject != nullptr) {
        pin->portObject->Release();
    }
    PFILE_OBJECT filterFile = pin->filterFile;
    delete pin;
    ObDereferenceObject(filterFile);
}

}  // namespace

NTSTATUS Complete(PIRP Irp, NTSTATUS status, ULONG_PTR information)
{
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS CopyIn(PIRP Irp, const void* source, size_t length, void* into)
{
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    if (source == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    try {
        if (Irp->RequestorMode == UserMode) {
            ProbeForRead(source, length, 1);
        }
        std::memcpy(into, source, length);
    } catch (const StructuredException& exception) {
        return exception.Code();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CopyOut(PIRP Irp, void* target, const void* source, size_t length)
{
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    if (target == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    try {
        if (Irp->RequestorMode == UserMode) {
            ProbeForWrite(target, length, 1);
        }
        std::memcpy(target, source, length);
    } catch (const StructuredException& exception) {
        return exception.Code();
    }
    return STATUS_SUCCESS;
}

void RemoveEventEntry(Subdevice& subdevice, PKSEVENT_ENTRY entry)
{
    KIRQL irql;
    KeAcquireSpinLock(&subdevice.eventLock, &irql);
    if (entry->Listed) {
        subdevice.eventList.remove(entry);
        entry->Listed = false;
    }
    KeReleaseSpinLock(&subdevice.eventLock, irql);
    ObDereferenceObject(entry->Event);
    delete entry;
}

void GenerateEvents(Subdevice& subdevice, const GUID& set, ULONG eventId, bool pinEvent, ULONG pinId, bool nodeEvent,
                    ULONG nodeId)
{
    KIRQL irql;
    KeAcquireSpinLock(&subdevice.eventLock, &irql);
    for (PKSEVENT_ENTRY entry : subdevice.eventList) {
        if (!IsEqualGUID(entry->Set, set) || entry->EventId != eventId) {
            continue;
        }
        if ((pinEvent && entry->PinId != pinId) || (nodeEvent && entry->NodeId != nodeId)) {
            continue;
        }
        KeSetEvent(entry->Event, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&subdevice.eventLock, irql);
}

NTSTATUS KsDispatchCreate(PcDevice& device, PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (file == nullptr) {
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    file->FsContext = nullptr;
    if (file->RelatedFileObject != nullptr) {
        return CreatePin(device, Irp, file);
    }
    return CreateFilter(device, Irp, file);
}

NTSTATUS KsDispatchDeviceControl(PcDevice& device, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    KsObject* object = ObjectOf(stack->FileObject);
    if (object == nullptr) {
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    if (object->kind == KsObjectKind::Pin) {
        auto& pin = static_cast<PinObject&>(*object);
        return pin.filter->subdevice->DispatchPinIrp(pin, Irp);
    }
    auto& filter = static_cast<FilterObject&>(*object);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void* input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    void* output = Irp->UserBuffer;
    if (inputLength > kMaxRequestBytes || outputLength > kMaxRequestBytes) {
        return Complete(Irp, STATUS_INVALID_BUFFER_SIZE);
    }
    std::vector<UCHAR> request;
    std::vector<UCHAR> value;

    switch (code) {
    case IOCTL_KS_PROPERTY: {
        if (inputLength < sizeof(KSPROPERTY)) {
            return Complete(Irp, STATUS_INVALID_BUFFER_SIZE);
        }
        NTSTATUS status = CopyToKernel(Irp, input, inputLength, request);
        if (NT_SUCCESS(status)) {
            status = CopyToKernel(Irp, output, outputLength, value);
        }
        if (!NT_SUCCESS(status)) {
            return Complete(Irp, status);
        }
        KSPROPERTY property;
        std::memcpy(&property, request.data(), sizeof(property));
        ULONG information = 0;
        status = FilterProperty(filter, Irp, property, request.data(), inputLength, value.data(), outputLength,
                                &information);
        // A size answer (STATUS_BUFFER_OVERFLOW) tells the size and copies nothing back.
        if (status == STATUS_BUFFER_OVERFLOW) {
            return Complete(Irp, status, information);
        }
        information = std::min(information, outputLength);
        if (NT_SUCCESS(status) && information != 0) {
            NTSTATUS copy = CopyOut(Irp, output, value.data(), information);
            if (!NT_SUCCESS(copy)) {
                return Complete(Irp, copy);
            }
        }
        return Complete(Irp, status, NT_SUCCESS(status) ? information : 0);
    }
    case IOCTL_KS_ENABLE_EVENT: {
        NTSTATUS status = CopyToKernel(Irp, input, inputLength, request);
        if (NT_SUCCESS(status)) {
            status = CopyToKernel(Irp, output, std::min<ULONG>(outputLength, sizeof(KSEVENTDATA)), value);
        }
        if (NT_SUCCESS(status)) {
            status = EnableEvent(filter, Irp, request, output, value);
        }
        return Complete(Irp, status);
    }
    case IOCTL_KS_DISABLE_EVENT:
        if (inputLength < sizeof(KSEVENTDATA)) {
            return Complete(Irp, STATUS_INVALID_BUFFER_SIZE);
        }
        return Complete(Irp, DisableEvent(filter, Irp, input));
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS KsDispatchPinIo(PcDevice& device, PIRP Irp)
{
    KsObject* object = ObjectOf(IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (object == nullptr || object->kind != KsObjectKind::Pin) {
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    auto& pin = static_cast<PinObject&>(*object);
    return pin.filter->subdevice->DispatchPinIrp(pin, Irp);
}

NTSTATUS KsDispatchClose(PcDevice& device, PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    KsObject* object = ObjectOf(file);
    if (object != nullptr) {
        file->FsContext = nullptr;
        if (object->kind == KsObjectKind::Filter) {
            CloseFilter(device, static_cast<FilterObject*>(object));
        } else {
            ClosePin(static_cast<PinObject*>(object));
        }
    }
    return Complete(Irp, STATUS_SUCCESS);
}

}  // namespace platform::portcls
