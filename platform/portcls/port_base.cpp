#include "port_base.h"

#include <cstring>

namespace platform::portcls {

const GUID* FilterDescriptor::Keep(const GUID* guid)
{
    if (guid == nullptr) {
        return nullptr;
    }
    m_guids.push_back(*guid);
    return &m_guids.back();
}

void FilterDescriptor::CopyFrom(const PCFILTER_DESCRIPTOR& source)
{
    *this = FilterDescriptor{};
    m_descriptor = source;

    m_pins.reserve(source.PinCount);
    m_rangeLists.reserve(source.PinCount);
    for (ULONG i = 0; i < source.PinCount; ++i) {
        // PinSize lets a descriptor carry larger pin records.
        const auto* pin = reinterpret_cast<const PCPIN_DESCRIPTOR*>(
            reinterpret_cast<const UCHAR*>(source.Pins) + size_t{i} * (source.PinSize != 0 ? source.PinSize : sizeof(PCPIN_DESCRIPTOR)));
        PCPIN_DESCRIPTOR copy = *pin;
        KSPIN_DESCRIPTOR& ks = copy.KsPinDescriptor;
        ks.Category = Keep(ks.Category);
        ks.Name = Keep(ks.Name);

        std::vector<PKSDATARANGE>& ranges = m_rangeLists.emplace_back();
        for (ULONG r = 0; r < pin->KsPinDescriptor.DataRangesCount; ++r) {
            PKSDATARANGE range = pin->KsPinDescriptor.DataRanges[r];
            const ULONG size = range->FormatSize < sizeof(KSDATARANGE) ? sizeof(KSDATARANGE) : range->FormatSize;
            auto& bytes = m_rangeBytes.emplace_back(reinterpret_cast<const UCHAR*>(range),
                                                    reinterpret_cast<const UCHAR*>(range) + size);
            ranges.push_back(reinterpret_cast<PKSDATARANGE>(bytes.data()));
            if ((range->Flags & KSDATARANGE_ATTRIBUTES) != 0 && r + 1 < pin->KsPinDescriptor.DataRangesCount) {
                // The next entry is the range's attribute list.
                const auto* list = reinterpret_cast<const KSATTRIBUTE_LIST*>(pin->KsPinDescriptor.DataRanges[++r]);
                auto& pointers = m_attributePointers.emplace_back();
                for (ULONG a = 0; a < list->Count; ++a) {
                    const KSATTRIBUTE* attribute = list->Attributes[a];
                    const ULONG attributeSize = attribute->Size < sizeof(KSATTRIBUTE) ? sizeof(KSATTRIBUTE) : attribute->Size;
                    auto& attributeBytes = m_rangeBytes.emplace_back(reinterpret_cast<const UCHAR*>(attribute),
                                                                     reinterpret_cast<const UCHAR*>(attribute) + attributeSize);
                    pointers.push_back(reinterpret_cast<PKSATTRIBUTE>(attributeBytes.data()));
                }
                m_attributeLists.push_back({list->Count, pointers.data()});
                ranges.push_back(reinterpret_cast<PKSDATARANGE>(&m_attributeLists.back()));
            }
        }
        ks.DataRanges = ranges.data();
        ks.DataRangesCount = static_cast<ULONG>(ranges.size());
        m_pins.push_back(copy);
    }
    m_descriptor.Pins = m_pins.data();
    m_descriptor.PinSize = sizeof(PCPIN_DESCRIPTOR);

    for (ULONG i = 0; i < source.NodeCount; ++i) {
        const auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(
            reinterpret_cast<const UCHAR*>(source.Nodes) + size_t{i} * (source.NodeSize != 0 ? source.NodeSize : sizeof(PCNODE_DESCRIPTOR)));
        PCNODE_DESCRIPTOR copy = *node;
        copy.Type = Keep(copy.Type);
        copy.Name = Keep(copy.Name);
        m_nodes.push_back(copy);
    }
    m_descriptor.Nodes = m_nodes.data();
    m_descriptor.NodeSize = sizeof(PCNODE_DESCRIPTOR);

    m_connections.assign(source.Connections, source.Connections + source.ConnectionCount);
    m_descriptor.Connections = m_connections.data();
    m_categories.assign(source.Categories, source.Categories + source.CategoryCount);
    m_descriptor.Categories = m_categories.data();
}

PortBase::~PortBase()
{
    Unregistered();
}

void PortBase::Unregistered()
{
    if (m_miniport != nullptr) {
        // Breaks the cycle a miniport holding the port's events would make.
        PMINIPORT miniport = m_miniport;
        m_miniport = nullptr;
        miniport->Release();
    }
}

NTSTATUS PortBase::DispatchPinIrp(PinObject& pin, PIRP Irp)
{
    const bool property = IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
                          IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode ==
                              IOCTL_KS_PROPERTY;
    return Complete(Irp, property ? STATUS_NOT_FOUND : STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS PortBase::QueryCommon(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IPortEvents)) {
        *Interface = static_cast<PPORTEVENTS>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IUnregisterSubdevice)) {
        *Interface = static_cast<PUNREGISTERSUBDEVICE>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IUnregisterPhysicalConnection)) {
        *Interface = static_cast<PUNREGISTERPHYSICALCONNECTION>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IPlatformSubdevice)) {
        *Interface = static_cast<Subdevice*>(this);
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) PortBase::AddEventToEventList(PKSEVENT_ENTRY EventEntry)
{
    if (EventEntry == nullptr) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&eventLock, &irql);
    if (!EventEntry->Listed) {
        EventEntry->Listed = true;
        eventList.push_back(EventEntry);
    }
    KeReleaseSpinLock(&eventLock, irql);
}

STDMETHODIMP_(void) PortBase::GenerateEventList(GUID* Set, ULONG EventId, BOOLEAN PinEvent, ULONG PinId,
                                                BOOLEAN NodeEvent, ULONG NodeId)
{
    GenerateEvents(*this, Set != nullptr ? *Set : GUID{}, EventId, PinEvent, PinId, NodeEvent, NodeId);
}

STDMETHODIMP PortBase::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown)
{
    PcDevice* device = DeviceOf(DeviceObject);
    Subdevice* subdevice = SubdeviceOf(Unknown);
    if (device == nullptr || subdevice == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<std::u16string> links;
    std::vector<PhysicalConnection> connections;
    {
        std::lock_guard guard(device->lock);
        for (auto it = device->subdevices.begin(); it != device->subdevices.end(); ++it) {
            if (it->subdevice == subdevice) {
                links = std::move(it->links);
                device->subdevices.erase(it);
                break;
            }
        }
        if (links.empty()) {
            subdevice->PortUnknown()->Release();  // SubdeviceOf's reference
            return STATUS_NOT_FOUND;
        }
        // Its connections go with it.
        std::erase_if(device->connections, [&](const PhysicalConnection& connection) {
            if (connection.from == subdevice || connection.to == subdevice) {
                connections.push_back(connection);
                return true;
            }
            return false;
        });
    }
    for (auto& link : links) {
        UNICODE_STRING name{static_cast<USHORT>(link.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(link.size() * sizeof(WCHAR)), link.data()};
        IoSetDeviceInterfaceState(&name, FALSE);
    }
    for (const auto& connection : connections) {
        connection.from->PortUnknown()->Release();
        connection.to->PortUnknown()->Release();
    }
    subdevice->Unregistered();
    subdevice->PortUnknown()->Release();  // the registration's reference
    subdevice->PortUnknown()->Release();  // SubdeviceOf's reference
    return STATUS_SUCCESS;
}

STDMETHODIMP PortBase::UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                                    PUNKNOWN ToUnknown, ULONG ToPin)
{
    PcDevice* device = DeviceOf(DeviceObject);
    Subdevice* from = SubdeviceOf(FromUnknown);
    Subdevice* to = SubdeviceOf(ToUnknown);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    std::vector<PhysicalConnection> removed;
    if (device != nullptr && from != nullptr && to != nullptr) {
        std::lock_guard guard(device->lock);
        status = STATUS_NOT_FOUND;
        for (auto it = device->connections.begin(); it != device->connections.end(); ++it) {
            if (it->from == from && it->fromPin == FromPin && it->to == to && it->toPin == ToPin) {
                removed.push_back(*it);
                device->connections.erase(it);
                status = STATUS_SUCCESS;
                break;
            }
        }
    }
    for (const auto& connection : removed) {
        connection.from->PortUnknown()->Release();
        connection.to->PortUnknown()->Release();
    }
    if (from != nullptr) {
        from->PortUnknown()->Release();
    }
    if (to != nullptr) {
        to->PortUnknown()->Release();
    }
    return status;
}

Subdevice* SubdeviceOf(PUNKNOWN unknown)
{
    PVOID subdevice = nullptr;
    if (unknown == nullptr || !NT_SUCCESS(unknown->QueryInterface(IID_IPlatformSubdevice, &subdevice))) {
        return nullptr;
    }
    return static_cast<Subdevice*>(subdevice);
}

}  // namespace platform::portcls
