// PortCls's inside: the per-device state behind an adapter's FDO, the
// subdevice contract a port fulfils to be a KS filter, the KS objects behind
// open files, and the table of port kinds.
//
// KS dispatch (ks_dispatch.cpp, ks_properties.cpp) knows nothing of WaveRT or
// topology: a port is a Subdevice that hands out its descriptor, answers for
// its miniport, and makes (or refuses) pin instances. A new port kind is a
// class deriving from PortBase plus one line in the port table.
#pragma once

#include <portcls.h>

#include "kernel.h"

#include <deque>
#include <span>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct _KSEVENT_ENTRY {
    GUID Set;
    ULONG EventId;
    ULONG PinId;      // the pin of a pin event (KSE_PIN), else ULONG(-1)
    ULONG NodeId;     // the node of a node event, else ULONG(-1)
    PKEVENT Event;    // referenced: the caller's event, set when the event fires
    const void* UserEventData;  // the caller's KSEVENTDATA: what a disable names
    const PCEVENT_ITEM* Item;
    void* Filter;     // the filter object that enabled it
    bool Listed;      // on the port's list (AddEventToEventList)
};

namespace platform::portcls {

class Subdevice;
struct PinObject;

// Pool tags of PortCls's own allocations.
inline constexpr ULONG kPortTag = MakeTag("PcPt");
inline constexpr ULONG kStreamTag = MakeTag("PcSt");

// A descriptor copied out of the miniport's: every pointer points into this
// object, so the miniport may change its own afterwards.
class FilterDescriptor {
public:
    void CopyFrom(const PCFILTER_DESCRIPTOR& source);
    const PCFILTER_DESCRIPTOR& Get() const { return m_descriptor; }
    const PCPIN_DESCRIPTOR* Pin(ULONG pinId) const
    {
        return pinId < m_descriptor.PinCount ? &m_pins[pinId] : nullptr;
    }

private:
    const GUID* Keep(const GUID* guid);

    PCFILTER_DESCRIPTOR m_descriptor{};
    std::vector<PCPIN_DESCRIPTOR> m_pins;
    std::vector<PCNODE_DESCRIPTOR> m_nodes;
    std::vector<PCCONNECTION_DESCRIPTOR> m_connections;
    std::vector<GUID> m_categories;
    std::deque<GUID> m_guids;                          // stable addresses
    std::vector<std::vector<PKSDATARANGE>> m_rangeLists;
    std::deque<std::vector<unsigned char>> m_rangeBytes;  // ranges and attribute lists
    std::deque<std::vector<PKSATTRIBUTE>> m_attributePointers;
    std::deque<KSATTRIBUTE_LIST> m_attributeLists;
};

struct PhysicalConnection {
    Subdevice* from;
    ULONG fromPin;
    Subdevice* to;
    ULONG toPin;
};

struct RegisteredSubdevice {
    std::u16string name;
    Subdevice* subdevice;                  // referenced
    std::vector<std::u16string> links;     // its device interfaces; links[0] is KSCATEGORY_AUDIO's
};

// What PortCls keeps per adapter device (the first pointer of its part of
// the device extension points here).
struct PcDevice {
    PDEVICE_OBJECT self = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PCPFNSTARTDEVICE startDevice = nullptr;
    ULONG maxObjects = 0;
    PADAPTERPOWERMANAGEMENT powerManagement = nullptr;  // referenced
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;

    std::mutex lock;
    std::vector<RegisteredSubdevice> subdevices;
    std::vector<PhysicalConnection> connections;  // ports referenced

    // The KS filter files open on this device.
    LONG openFilters = 0;

    // The registered subdevice named `name` (case-insensitive), or NULL. Lock held.
    RegisteredSubdevice* Find(std::u16string_view name);
    RegisteredSubdevice* Find(const Subdevice* subdevice);
};

PcDevice* DeviceOf(PDEVICE_OBJECT deviceObject);

// Drops every subdevice and connection: STOP and REMOVE.
void UnregisterAll(PcDevice& device);

// The KS objects behind a file's FsContext.
enum class KsObjectKind { Filter, Pin };

struct KsObject {
    KsObjectKind kind;
};

struct FilterObject : KsObject {
    PcDevice* device = nullptr;
    Subdevice* subdevice = nullptr;   // referenced
    std::vector<ULONG> pinCounts;     // instances per pin on this filter
    std::list<PKSEVENT_ENTRY> events; // enabled through this filter
};

struct PinObject : KsObject {
    FilterObject* filter = nullptr;
    PFILE_OBJECT filterFile = nullptr;  // referenced while the pin lives
    ULONG pinId = 0;
    PUNKNOWN portObject = nullptr;      // the port's per-pin object, released at close
};

// A port as a KS filter factory.
class Subdevice {
public:
    // The descriptor the miniport gave at Init, copied.
    virtual const FilterDescriptor& Descriptor() const = 0;
    // The miniport (MajorTarget of requests); NULL once the port let it go.
    virtual PUNKNOWN MiniportUnknown() = 0;
    virtual PMINIPORT Miniport() = 0;
    // The device-interface classes its filter is listed under.
    virtual std::vector<GUID> InterfaceCategories() const = 0;
    // A pin instance: the port's object for it (stream pair) in *pinObject.
    virtual NTSTATUS NewPin(ULONG pinId, const KSDATAFORMAT* format, PUNKNOWN* pinObject) = 0;
    // The port's IUnknown (what subdevice references count on).
    virtual PUNKNOWN PortUnknown() = 0;
    // Called when the subdevice is unregistered: the port lets its miniport go.
    virtual void Unregistered() = 0;
    // A request on one of its pin files (device control, read, write): the
    // port kind's to answer, and to complete.
    virtual NTSTATUS DispatchPinIrp(PinObject& pin, PIRP Irp) = 0;

    // Global pin instances (across the filter's open instances).
    std::mutex pinLock;
    std::vector<ULONG> globalPinCounts;

    // Enabled events whose miniport added them (IPortEvents).
    KSPIN_LOCK eventLock{};
    std::list<PKSEVENT_ENTRY> eventList;

protected:
    ~Subdevice() = default;
};

// An interface id that only PortCls's ports answer: it yields the Subdevice.
DEFINE_GUID(IID_IPlatformSubdevice, 0x5C0E6E10, 0x4C2B, 0x4E54, 0x9B, 0x1A, 0x6F, 0x0D, 0x2E, 0x7A, 0x11, 0x01);
Subdevice* SubdeviceOf(PUNKNOWN unknown);

// The port table: one line per port kind.
using PortFactory = NTSTATUS (*)(PPORT* port);
struct PortKind {
    const GUID* classId;
    PortFactory create;
};
std::span<const PortKind> PortTable();

NTSTATUS NewPortWaveRT(PPORT* port);
NTSTATUS NewPortTopology(PPORT* port);

// Completes an IRP with this status and information; answers the status.
NTSTATUS Complete(PIRP Irp, NTSTATUS status, ULONG_PTR information = 0);

// A KS request's caller memory: `length` bytes copied from `source` or to
// `target`, probed first when the caller is user mode. STATUS_INVALID_PARAMETER
// for bytes at NULL, the exception's code for memory the caller may not touch;
// nothing to copy always succeeds.
NTSTATUS CopyIn(PIRP Irp, const void* source, size_t length, void* into);
NTSTATUS CopyOut(PIRP Irp, void* target, const void* source, size_t length);

// KS over IRPs.
NTSTATUS KsDispatchCreate(PcDevice& device, PIRP Irp);
NTSTATUS KsDispatchDeviceControl(PcDevice& device, PIRP Irp);
NTSTATUS KsDispatchClose(PcDevice& device, PIRP Irp);
// READ and WRITE: pin files only.
NTSTATUS KsDispatchPinIo(PcDevice& device, PIRP Irp);

// A property request on a filter, with kernel copies of the request and value.
NTSTATUS FilterProperty(FilterObject& filter, PIRP Irp, const KSPROPERTY& property, PUCHAR request,
                        ULONG requestLength, PUCHAR value, ULONG valueLength, ULONG* information);

// Event entries: the port's list, and freeing one (its event dereferenced).
void GenerateEvents(Subdevice& subdevice, const GUID& set, ULONG eventId, bool pinEvent, ULONG pinId,
                    bool nodeEvent, ULONG nodeId);
void RemoveEventEntry(Subdevice& subdevice, PKSEVENT_ENTRY entry);

// Walks a KS data-range list (ranges, each followed by its attribute list
// pointer when it carries KSDATARANGE_ATTRIBUTES): the ranges only.
template <typename Visit>
void ForEachRange(const KSPIN_DESCRIPTOR& pin, Visit&& visit)
{
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        PKSDATARANGE range = pin.DataRanges[i];
        PKSATTRIBUTE_LIST attributes = nullptr;
        if ((range->Flags & KSDATARANGE_ATTRIBUTES) != 0 && i + 1 < pin.DataRangesCount) {
            attributes = reinterpret_cast<PKSATTRIBUTE_LIST>(pin.DataRanges[++i]);
        }
        if (!visit(*range, attributes)) {
            return;
        }
    }
}

}  // namespace platform::portcls
