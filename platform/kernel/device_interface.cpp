// Device interfaces (IoRegisterDeviceInterface, IoSetDeviceInterfaceState,
// IoGetDeviceInterfaces), their arrival and removal notifications, and the
// device properties a driver reads with IoGetDeviceProperty.
#include "pnp_internal.h"

#include "pool.h"
#include "registry.h"

#include <algorithm>

namespace platform {

namespace {

// The tag of strings RtlFreeUnicodeString frees: the symbolic link name is one.
constexpr ULONG kRtlStringTag = MakeTag("Strg");

// Both prefixes are four characters long. InterfaceParametersKey relies on that when it strips
// either one with a single length.
constexpr std::u16string_view kKernelPrefix = u"\\??\\";
constexpr std::u16string_view kUserPrefix = u"\\\\?\\";

std::u16string LookupKey(std::u16string_view link)
{
    std::u16string key = UpcaseAscii(link);
    // User mode names the same link "\\?\..."
    if (key.starts_with(kUserPrefix)) {
        key.replace(0, kUserPrefix.size(), kKernelPrefix);
    }
    return key;
}

// Length counts bytes, so 8 bytes give a view of 4 characters, and no terminator is needed. The
// view borrows the caller's buffer; anything kept longer must be copied.
std::u16string_view View(PCUNICODE_STRING string)
{
    if (string == nullptr || string->Buffer == nullptr) {
        return {};
    }
    return {string->Buffer, string->Length / sizeof(WCHAR)};
}

// ReportViolation can return when violations are being captured, so callers must still test the
// result and leave with a failure status.
bool RequirePassive(const char* routine, const std::source_location& caller)
{
    if (KIRQL irql = KeGetCurrentIrql(); irql != PASSIVE_LEVEL) {
        ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                        std::string(routine) + " at IRQL " + std::to_string(irql) + "; it requires PASSIVE_LEVEL",
                        caller);
        return false;
    }
    return true;
}

// Returns null after the report, so callers must check before using the node. Routines that should
// fail quietly on a wrong device call NodeOfPdo directly instead.
DeviceNode* RequirePdo(PDEVICE_OBJECT device, const char* routine, const std::source_location& caller)
{
    DeviceNode* node = NodeOfPdo(device);
    if (node == nullptr) {
        // Windows stops with PNP_DETECTED_FATAL_ERROR (invalid PDO).
        ReportViolation("PNP_INVALID_PDO",
                        std::string(routine) + " on device " + PointerText(device) +
                            ", which is not a PDO the PnP manager enumerated (pass the PDO, not the FDO)",
                        caller);
    }
    return node;
}

}  // namespace

// Call this without holding the state lock. Callers gather their changes under the lock and
// deliver them once it is released, so a callback may itself query or change interfaces.
void PnpManager::State::Notify(const std::vector<InterfaceChange>& changes)
{
    for (const auto& change : changes) {
        auto selected = subscribers->Select(
            [&change](const InterfaceSubscriber& subscriber) {
                // A subscriber whose class is the all-zero GUID hears about changes in every
                // class.
                return subscriber.classGuid == change.classGuid || subscriber.classGuid == GUID{};
            });
        // Subscribers are the platform's own (user-mode delivery, tests).
        DriverScope platformScope(nullptr);
        for (const auto& subscriber : selected) {
            (*subscriber.callback)(change);
        }
    }
}

// Sends the arrivals that IoSetDeviceInterfaceState held back because the device had not started.
// Setting `announced` under the lock keeps a second call from sending the same arrival again.
void PnpManager::State::AnnounceInterfaces(DeviceNode& node)
{
    std::vector<InterfaceChange> changes;
    {
        std::lock_guard guard(lock);
        for (auto& record : interfaces) {
            if (record.node == &node && record.enabled && !record.announced) {
                record.announced = true;
                changes.push_back({InterfaceChange::Kind::Arrival, record.classGuid, record.symbolicLink});
            }
        }
    }
    Notify(changes);
}

// Turns off the node's interfaces but reports removal only for those whose arrival was announced.
// An interface enabled before START and disabled before any announcement thus produces no
// notification, and subscribers see no removal without an arrival.
void PnpManager::State::DisableInterfaces(DeviceNode& node)
{
    std::vector<InterfaceChange> changes;
    {
        std::lock_guard guard(lock);
        for (auto& record : interfaces) {
            if (record.node != &node || !record.enabled) {
                continue;
            }
            record.enabled = false;
            if (record.announced) {
                record.announced = false;
                changes.push_back({InterfaceChange::Kind::Removal, record.classGuid, record.symbolicLink});
            }
        }
    }
    Notify(changes);
}

void PnpManager::State::ForgetNodeInterfaces(DeviceNode& node)
{
    // Runs before the lock is taken, since it takes the same lock itself and then calls
    // subscribers.
    DisableInterfaces(node);
    std::lock_guard guard(lock);
    for (auto& record : interfaces) {
        if (record.node == &node) {
            // The record stays in the list without its node, so a later registration of the same
            // link can find it and attach a new node. Until then the link can be neither enabled
            // nor opened.
            record.node = nullptr;
        }
    }
}

std::vector<std::u16string> PnpManager::InterfaceList(const GUID& classGuid, bool includeDisabled) const
{
    std::lock_guard guard(m_state->lock);
    std::vector<std::u16string> links;
    for (const auto& record : m_state->interfaces) {
        if (record.classGuid == classGuid && (record.enabled || includeDisabled)) {
            links.push_back(record.symbolicLink);
        }
    }
    return links;
}

NTSTATUS PnpManager::OpenInterface(std::u16string_view symbolicLink, InterfaceTarget* target) const
{
    *target = {};
    const std::u16string key = LookupKey(symbolicLink);
    DeviceNode* node = nullptr;
    std::u16string reference;
    {
        // Held until the attached device has been referenced. Otherwise ForgetNodeInterfaces could
        // detach the node between the state check and its use.
        std::lock_guard guard(m_state->lock);
        auto it = std::find_if(m_state->interfaces.begin(), m_state->interfaces.end(),
                               [&](const InterfaceRecord& record) { return record.lookupKey == key; });
        // An unknown link and a disabled one give the same status; an enabled link whose device
        // isn't started gets STATUS_NO_SUCH_DEVICE instead.
        if (it == m_state->interfaces.end() || !it->enabled) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        node = it->node;
        reference = it->referenceString;
        // Opens fail until START has completed, and once the device is going.
        if (node == nullptr || node->State() != DeviceNodeState::Started) {
            return STATUS_NO_SUCH_DEVICE;
        }
        // Opens go to the top of the device stack, not to the PDO itself. The returned device
        // carries a reference that has to be released when the target is done with.
        target->device = IoGetAttachedDeviceReference(node->Pdo());
    }
    target->referenceString = std::move(reference);
    return STATUS_SUCCESS;
}

InterfaceSubscription PnpManager::SubscribeInterfaces(const GUID& classGuid,
                                                      std::function<void(const InterfaceChange&)> callback)
{
    // The shared pointer lets copies of a subscriber share one callable, including whatever state
    // it captured.
    return Subscribe(m_state->subscribers,
                     InterfaceSubscriber{0, classGuid,
                                         std::make_shared<std::function<void(const InterfaceChange&)>>(std::move(callback))});
}

// "...\Control\DeviceClasses\{class}\##?#<link's path>\#<reference>\Device Parameters": the
// key of an interface, where its FriendlyName and other values live.
std::u16string InterfaceParametersKey(std::u16string_view symbolicLink, const GUID& classGuid)
{
    std::u16string_view rest = symbolicLink;
    if (rest.starts_with(kKernelPrefix) || rest.starts_with(kUserPrefix)) {
        rest.remove_prefix(kKernelPrefix.size());
    }
    std::u16string_view reference;
    if (size_t slash = rest.find(u'\\'); slash != std::u16string_view::npos) {
        reference = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\";
    key += GuidText(classGuid);
    key += u"\\##?#";
    key += rest;
    key += u"\\#";
    key += reference;
    key += u"\\Device Parameters";
    return key;
}

}  // namespace platform

using namespace platform;

// Builds the link name, finds or adds its record, creates its registry key and returns the name in
// a pool buffer the caller frees with RtlFreeUnicodeString. It neither enables the interface nor
// notifies anyone; IoSetDeviceInterfaceState does that.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName,
                                   const std::source_location& Caller)
{
    if (!RequirePassive("IoRegisterDeviceInterface", Caller)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    DeviceNode* node = RequirePdo(PhysicalDeviceObject, "IoRegisterDeviceInterface", Caller);
    if (node == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto& state = *node->Internal().manager;
    const std::u16string_view reference = View(ReferenceString);

    // "\??\<instance path, '\' as '#'>#{class guid}[\<reference string>]"
    std::u16string link(kKernelPrefix);
    // "ROOT\DEV\0000" becomes "ROOT#DEV#0000". With its backslashes kept, the path could not be
    // told apart from the reference string that follows.
    for (char16_t c : node->InstancePath()) {
        link += c == u'\\' ? u'#' : c;
    }
    link += u'#';
    link += GuidText(*InterfaceClassGuid);
    if (!reference.empty()) {
        link += u'\\';
        link += reference;
    }

    {
        // Search and insertion share one lock hold, so two threads registering the same link can't
        // both miss it and add duplicates.
        std::lock_guard guard(state.lock);
        const std::u16string key = LookupKey(link);
        auto it = std::find_if(state.interfaces.begin(), state.interfaces.end(),
                               [&](const InterfaceRecord& record) { return record.lookupKey == key; });
        if (it == state.interfaces.end()) {
            InterfaceRecord record;
            record.symbolicLink = link;
            record.lookupKey = key;
            record.classGuid = *InterfaceClassGuid;
            record.referenceString = std::u16string(reference);
            record.instancePath = node->InstancePath();
            record.node = node;
            state.interfaces.push_back(std::move(record));
        } else {
            // The same registration again (a device that came back) keeps its name.
            link = it->symbolicLink;
            // ForgetNodeInterfaces may have cleared this pointer. Without a node, a later enable
            // would fail with STATUS_OBJECT_NAME_NOT_FOUND.
            it->node = node;
        }
    }

    // Uses the stored spelling of the link if the record already existed, so a repeated
    // registration leads to the same key.
    Kernel::Current().GetRegistry().Hive().EnsureKey(InterfaceParametersKey(link, *InterfaceClassGuid));

    // Includes the terminator, which Length leaves out: a 50-character link needs 102 bytes, with
    // Length 100 and MaximumLength 102.
    const size_t bytes = (link.size() + 1) * sizeof(WCHAR);
    auto buffer = static_cast<PWSTR>(Kernel::Current().GetPool().Allocate(true, bytes, kRtlStringTag, false, Caller));
    // The record and registry key remain after this failure, so a retry takes the existing-record
    // path and returns the same name.
    if (buffer == nullptr) {
        *SymbolicLinkName = {};
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::copy(link.begin(), link.end(), buffer);
    buffer[link.size()] = 0;
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Works on two flags: `enabled` is what the driver asked for, `announced` is whether subscribers
// were told of the arrival. Repeating a request changes nothing and returns a failure status that
// differs for enable and disable.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable,
                                   const std::source_location& Caller)
{
    if (!RequirePassive("IoSetDeviceInterfaceState", Caller)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto& state = CurrentPnp();
    const std::u16string key = LookupKey(View(SymbolicLinkName));
    std::vector<InterfaceChange> changes;
    {
        std::lock_guard guard(state.lock);
        auto it = std::find_if(state.interfaces.begin(), state.interfaces.end(),
                               [&](const InterfaceRecord& record) { return record.lookupKey == key; });
        if (it == state.interfaces.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        InterfaceRecord& record = *it;
        if (Enable) {
            if (record.enabled) {
                return STATUS_OBJECT_NAME_EXISTS;
            }
            // The record outlived its device, so there is nothing to enable until the link is
            // registered again.
            if (record.node == nullptr) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            // Set even when the device has not started, because AnnounceInterfaces picks out
            // enabled records that are still unannounced.
            record.enabled = true;
            // Arrival waits until the device's START has completed.
            if (record.node->State() == DeviceNodeState::Started) {
                record.announced = true;
                changes.push_back({InterfaceChange::Kind::Arrival, record.classGuid, record.symbolicLink});
            }
        } else {
            if (!record.enabled) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            record.enabled = false;
            if (record.announced) {
                record.announced = false;
                changes.push_back({InterfaceChange::Kind::Removal, record.classGuid, record.symbolicLink});
            }
        }
    }
    // The lock's scope has ended by here, as Notify requires. The list is empty if the arrival was
    // deferred or never announced.
    state.Notify(changes);
    return STATUS_SUCCESS;
}

// Returns matching links as one multi-string in pool memory that the caller frees. The output
// pointer is cleared first, so it stays null on every failure.
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PZZWSTR* SymbolicLinkList, const std::source_location& Caller)
{
    *SymbolicLinkList = nullptr;
    if (!RequirePassive("IoGetDeviceInterfaces", Caller)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Null means no device filter, so links of all devices in the class qualify.
    DeviceNode* only = nullptr;
    if (PhysicalDeviceObject != nullptr) {
        only = RequirePdo(PhysicalDeviceObject, "IoGetDeviceInterfaces", Caller);
        if (only == nullptr) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    auto& state = CurrentPnp();
    std::u16string list;
    {
        std::lock_guard guard(state.lock);
        for (const auto& record : state.interfaces) {
            if (record.classGuid == *InterfaceClassGuid &&
                (record.enabled || (Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE) != 0) &&
                (only == nullptr || record.node == only)) {
                list += record.symbolicLink;
                list += u'\0';
            }
        }
    }
    // Ends the multi-string: links "A" and "B" give A, 0, B, 0, 0, or 10 bytes. With no match the
    // list is this lone terminator and the call still succeeds, so callers must test the first
    // character, not the status.
    list += u'\0';
    const size_t bytes = list.size() * sizeof(WCHAR);
    auto buffer = static_cast<PZZWSTR>(Kernel::Current().GetPool().Allocate(true, bytes, kPnpListTag, false, Caller));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::copy(list.begin(), list.end(), buffer);
    *SymbolicLinkList = buffer;
    return STATUS_SUCCESS;
}

// Collects the property into `value` first, then applies the same size check to every kind.
// Callers can pass a zero length to learn the size, allocate, and call again.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength,
                             const std::source_location& Caller)
{
    *ResultLength = 0;
    if (!RequirePassive("IoGetDeviceProperty", Caller)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A device that isn't a PDO only fails the call here; unlike RequirePdo, this reports no
    // violation.
    DeviceNode* node = NodeOfPdo(DeviceObject);
    if (node == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const auto& f = node->Internal();

    // The value as bytes: strings with their terminator, multi-strings with both.
    std::vector<UCHAR> value;
    auto setString = [&](std::u16string_view text) {
        // The resize zero-fills, which supplies the terminator: "USB" takes 8 bytes, of which 6
        // are copied.
        value.resize((text.size() + 1) * sizeof(WCHAR));
        std::memcpy(value.data(), text.data(), text.size() * sizeof(WCHAR));
    };
    auto setStrings = [&](const std::vector<std::u16string>& strings) {
        std::u16string joined;
        for (const auto& text : strings) {
            joined += text;
            joined += u'\0';
        }
        // Each string already ends in a null, and setString adds the closing one: {"A", "BC"}
        // becomes A, 0, B, C, 0, 0, or 12 bytes.
        setString(joined);
    };
    auto setUlong = [&](ULONG number) {
        value.resize(sizeof(ULONG));
        std::memcpy(value.data(), &number, sizeof(ULONG));
    };

    switch (DeviceProperty) {
    case DevicePropertyDeviceDescription:
        // An empty source leaves `value` empty, so the caller gets "not found" rather than a
        // string holding only a terminator.
        if (!f.description.empty()) {
            setString(f.description);
        }
        break;
    case DevicePropertyHardwareID:
        if (!f.hardwareIds.empty()) {
            setStrings(f.hardwareIds);
        }
        break;
    case DevicePropertyCompatibleIDs:
        if (!f.compatibleIds.empty()) {
            setStrings(f.compatibleIds);
        }
        break;
    case DevicePropertyClassGuid:
        // The class GUID counts as set only once the node has a service.
        if (!f.service.empty()) {
            setString(GuidText(f.classGuid));
        }
        break;
    case DevicePropertyDriverKeyName:
        // "{class guid}\NNNN": the software key below ...\Control\Class.
        if (auto keys = Kernel::Current().GetRegistry().DeviceKeys(DeviceObject); keys) {
            constexpr std::u16string_view marker = u"\\CLASS\\";
            const std::u16string upper = UpcaseAscii(keys->driver);
            // The uppercase copy serves only to find the marker whatever its case; the result is
            // cut from the original text. "...\Control\Class\{guid}\0001" yields "{guid}\0001".
            if (size_t at = upper.find(marker); at != std::u16string::npos) {
                setString(std::u16string_view(keys->driver).substr(at + marker.size()));
            }
        }
        break;
    case DevicePropertyLocationInformation:
        if (!f.location.empty()) {
            setString(f.location);
        }
        break;
    case DevicePropertyPhysicalDeviceObjectName:
        if (std::u16string name = DeviceObjectName(DeviceObject); !name.empty()) {
            setString(name);
        }
        break;
    case DevicePropertyEnumeratorName:
        // Takes the part before the first backslash, so "ROOT\DEV" gives "ROOT". Without a
        // backslash, find returns npos and the whole ID is used.
        setString(std::u16string_view(f.deviceId).substr(0, f.deviceId.find(u'\\')));
        break;
    case DevicePropertyAddress:
        // A zero still fills four bytes, so it is returned as a value and not mistaken for an
        // unset property.
        setUlong(f.capabilities.Address);
        break;
    case DevicePropertyUINumber:
        setUlong(f.capabilities.UINumber);
        break;
    default:
        // Properties the machine keeps no value for (resources, bus types,
        // INF strings) are not set; anything else is not a property.
        if (DeviceProperty > DevicePropertyContainerID) {
            return STATUS_INVALID_PARAMETER_2;
        }
        break;
    }

    // Empty can stand for "not set" because each setter stores at least a terminator or a ULONG.
    if (value.empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *ResultLength = static_cast<ULONG>(value.size());
    // ResultLength is already filled in, so the caller knows how much to allocate. Nothing is
    // copied in part.
    if (BufferLength < value.size() || PropertyBuffer == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(PropertyBuffer, value.data(), value.size());
    return STATUS_SUCCESS;
}

// Serves a single property, the device instance ID; other keys are reported as not found. Lcid and
// Flags have no effect on the result.
NTSTATUS IoGetDevicePropertyData(PDEVICE_OBJECT Pdo, const DEVPROPKEY* PropertyKey, LCID Lcid, ULONG Flags,
                                 ULONG Size, PVOID Data, PULONG RequiredSize, PDEVPROPTYPE Type,
                                 const std::source_location& Caller)
{
    if (RequiredSize == nullptr || Type == nullptr || PropertyKey == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *RequiredSize = 0;
    if (!RequirePassive("IoGetDevicePropertyData", Caller)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    DeviceNode* node = NodeOfPdo(Pdo);
    if (node == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Both halves must match, since properties of one family share a fmtid and differ only in pid.
    if (!IsEqualGUID(PropertyKey->fmtid, DEVPKEY_Device_InstanceId.fmtid) ||
        PropertyKey->pid != DEVPKEY_Device_InstanceId.pid) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const std::u16string& path = node->InstancePath();
    // Size in bytes with the terminator: the 13 characters of "ROOT\DEV\0000" need 28. Size and
    // type are both stored before the buffer check, so a first call with no buffer learns them.
    const size_t bytes = (path.size() + 1) * sizeof(WCHAR);
    *RequiredSize = static_cast<ULONG>(bytes);
    *Type = DEVPROP_TYPE_STRING;
    if (Size < bytes || Data == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // c_str() guarantees a terminator after the text, so copying `bytes` stays in range and
    // includes it.
    std::memcpy(Data, path.c_str(), bytes);
    return STATUS_SUCCESS;
}
