// The device tree: new device nodes from bus relations, driver binding,
// AddDevice and START, and the removal sequences (surprise removal, query
// removal, REMOVE_DEVICE children first), each answer checked.
#include "pnp_internal.h"

#include "io_manager.h"
#include "registry.h"

#include <algorithm>
#include <cstdio>

namespace platform {

namespace {

// Grows and shrinks the device tree by sending PnP IRPs to driver stacks and checking what comes
// back. EnumerateChildren compares a bus's answer with the existing child nodes, queues the
// missing ones for removal, and runs CreateNode and StartNode for the new ones. A started node is
// enumerated in turn, so the tree fills recursively. Removal goes children first, and
// RemoveSubtree ends in DeleteNode when the device is gone. Node states decide which IRPs are
// sent, and HasStack and IsRunning group them for that. The lock is held just for short changes to
// shared lists and is released before a driver is called.
bool HasStack(DeviceNodeState state)
{
    switch (state) {
    case DeviceNodeState::Added:
    case DeviceNodeState::Started:
    case DeviceNodeState::QueryStopped:
    case DeviceNodeState::Stopped:
    case DeviceNodeState::QueryRemoved:
    case DeviceNodeState::SurpriseRemoved:
        return true;
    default:
        return false;
    }
}

// States reached after a successful START. Added is left out, so a stack that never started gets
// no SURPRISE_REMOVAL, though HasStack still counts it for REMOVE_DEVICE.
bool IsRunning(DeviceNodeState state)
{
    return state == DeviceNodeState::Started || state == DeviceNodeState::QueryStopped ||
           state == DeviceNodeState::Stopped || state == DeviceNodeState::QueryRemoved;
}

// The children first, then the node.
void PostOrder(DeviceNode& node, std::vector<DeviceNode*>& order)
{
    // For a node P with children A and B, where A has a child C, the order is C, A, B, P.
    for (DeviceNode* child : node.Children()) {
        PostOrder(*child, order);
    }
    order.push_back(&node);
}

// Characters Windows accepts in device ids: printable ASCII without space or comma.
bool ValidIdCharacters(std::u16string_view id)
{
    // An empty id passes this test; CreateNode looks for empty device and instance ids itself.
    return std::all_of(id.begin(), id.end(), [](char16_t c) { return c > 0x20 && c < 0x7F && c != u','; });
}

const char* IdTypeName(BUS_QUERY_ID_TYPE type)
{
    switch (type) {
    case BusQueryDeviceID: return "BusQueryDeviceID";
    case BusQueryHardwareIDs: return "BusQueryHardwareIDs";
    case BusQueryCompatibleIDs: return "BusQueryCompatibleIDs";
    case BusQueryInstanceID: return "BusQueryInstanceID";
    default: return "an id";
    }
}

// Reads the string (or multi-string) a driver allocated from pool and handed
// over in IoStatus.Information, and frees it as the PnP manager does.
std::optional<std::vector<std::u16string>> TakeStrings(ULONG_PTR information, bool multi, const DeviceNode& node,
                                                       const char* what)
{
    auto text = reinterpret_cast<const WCHAR*>(information);
    // A null pointer is simply no answer, so nothing is reported.
    if (text == nullptr) {
        return std::nullopt;
    }
    std::optional<size_t> bytes = PoolBlockSize(text);
    // Such a string is left alone: ExFreePool may be given nothing but the start of a pool block.
    if (!bytes) {
        ReportViolation("PNP_STRING_NOT_POOL",
                        std::string(what) + " for " + NodeText(node) +
                            " returned a string that is not a pool allocation; the PnP manager frees it with "
                            "ExFreePool",
                        DriverText(node.Pdo()->DriverObject));
        return std::nullopt;
    }
    // The block's size limits the scan, so a missing terminator cannot lead it past the
    // allocation.
    const size_t chars = *bytes / sizeof(WCHAR);
    std::vector<std::u16string> strings;
    bool terminated = false;
    // For "A1", "B2" as a multi-string, the null at 2 ends the first string and moves start to 3.
    // The null at 5 ends the second and moves start to 6, and the null at 6 equals start, which
    // marks the end of the list.
    for (size_t start = 0, i = 0; i < chars; ++i) {
        if (text[i] != 0) {
            continue;
        }
        // A single string ends at its first null. An empty one yields a list with one empty
        // string, not an empty list, and callers test for both.
        if (!multi) {
            strings.emplace_back(text, i);
            terminated = true;
            break;
        }
        if (i == start) {
            terminated = true;
            break;
        }
        strings.emplace_back(text + start, i - start);
        start = i + 1;
    }
    // Everything needed has been copied by now, and freeing before the check below releases
    // malformed strings as well.
    ExFreePool(const_cast<WCHAR*>(text));
    if (!terminated) {
        ReportViolation("PNP_INVALID_ID",
                        std::string(what) + " for " + NodeText(node) + " returned a string that is not " +
                            (multi ? "double-null-terminated" : "null-terminated") + " within its " +
                            std::to_string(*bytes) + "-byte pool block",
                        DriverText(node.Pdo()->DriverObject));
        return std::nullopt;
    }
    return strings;
}

// Writes the value without leading zeros, so 255 becomes "ff"; a 32-bit value needs at most eight
// digits.
std::u16string Hex8(ULONG value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(value));
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// A stable stand-in for the parent's unique id, which Windows puts in front
// of the instance id of a child whose bus cannot vouch for its uniqueness.
std::u16string ParentPrefix(const DeviceNode& parent)
{
    // The path is upper-cased first so that its spelling does not matter, and the arithmetic wraps
    // at 32 bits. The result depends only on the parent's path, so the same parent yields the same
    // prefix each time.
    ULONG hash = 2166136261u;
    for (char16_t c : UpcaseAscii(parent.InstancePath())) {
        hash = (hash ^ c) * 16777619u;
    }
    // Counts the parent itself, so the root gives 1. With depth 2, hash 1a2b and bus instance "5",
    // the child's instance id becomes "2&1a2b&0&5".
    size_t depth = 0;
    for (const DeviceNode* node = &parent; node != nullptr; node = node->Parent()) {
        ++depth;
    }
    return Hex8(static_cast<ULONG>(depth)) + u"&" + Hex8(hash) + u"&0&";
}

}  // namespace

// Builds the node outside the tree, asks the PDO for its ids, capabilities and texts, and links
// the node to its parent only when all checks have passed. On failure the PDO's back pointer is
// cleared, the reference is dropped and the node is destroyed, so NodeOfPdo finds nothing and a
// later enumeration can try again.
DeviceNode* PnpManager::State::CreateNode(DeviceNode& parent, PDEVICE_OBJECT pdo)
{
    auto fields = std::make_unique<DeviceNode::Fields>();
    fields->manager = this;
    fields->parent = &parent;
    fields->pdo = pdo;
    // Until the push_back at the end this pointer owns the node, so each early return also
    // destroys it.
    auto owned = std::make_unique<DeviceNode>(std::move(fields));
    DeviceNode& node = *owned;
    auto& f = node.Internal();
    // The node's own reference, separate from the one the bus took for its BusRelations answer.
    // The failure paths below or DeleteNode give it back.
    ObReferenceObject(pdo);
    pdo->DeviceObjectExtension->DeviceNode = &node;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;

    // Tells an IRP that failed from an answer that was unusable. Both give nullopt, but the first
    // leaves a failure status here and the second leaves it as it was.
    NTSTATUS idStatus = STATUS_SUCCESS;
    auto queryId = [&](BUS_QUERY_ID_TYPE type, bool multi) -> std::optional<std::vector<std::u16string>> {
        PnpIrpResult result = SendPnpIrp(node, IRP_MN_QUERY_ID, [type](IO_STACK_LOCATION& stack) {
            stack.Parameters.QueryId.IdType = type;
        });
        if (!NT_SUCCESS(result.status)) {
            idStatus = result.status;
            return std::nullopt;
        }
        auto strings = TakeStrings(result.information, multi, node, IdTypeName(type));
        if (!strings) {
            return std::nullopt;
        }
        for (const auto& id : *strings) {
            if (!ValidIdCharacters(id)) {
                ReportViolation("PNP_INVALID_ID",
                                std::string(IdTypeName(type)) + " for " + NodeText(node) + " returned \"" + Narrow(id) +
                                    "\", which has characters an id may not have (space, comma, non-ASCII)",
                                DriverText(pdo->DriverObject));
                // One bad id discards the whole answer, including the good ids before it.
                return std::nullopt;
            }
        }
        return strings;
    };
    auto queryText = [&](DEVICE_TEXT_TYPE type) -> std::u16string {
        PnpIrpResult result = SendPnpIrp(node, IRP_MN_QUERY_DEVICE_TEXT, [type](IO_STACK_LOCATION& stack) {
            stack.Parameters.QueryDeviceText.DeviceTextType = type;
            stack.Parameters.QueryDeviceText.LocaleId = 0x409;
        });
        if (!NT_SUCCESS(result.status)) {
            // Texts are optional, so a failed query gives an empty string and no report.
            return {};
        }
        auto strings = TakeStrings(result.information, false, node, "IRP_MN_QUERY_DEVICE_TEXT");
        return strings && !strings->empty() ? strings->front() : std::u16string();
    };

    auto deviceId = queryId(BusQueryDeviceID, false);
    if (!deviceId && !NT_SUCCESS(idStatus)) {
        // The bus could not answer (no memory, say): the device stays out of
        // the tree until the bus reports it again.
        pdo->DeviceObjectExtension->DeviceNode = nullptr;
        ObDereferenceObject(pdo);
        return nullptr;
    }
    // A device id needs an enumerator and a device part, as in "ROOT\NAME". Without it there is no
    // instance path, so the PDO cannot have a node.
    if (!deviceId || deviceId->empty() || deviceId->front().find(u'\\') == std::u16string::npos) {
        ReportViolation("PNP_INVALID_ID",
                        "the bus driver reported a PDO without a valid BusQueryDeviceID (\"<enumerator>\\<device>\")",
                        DriverText(pdo->DriverObject));
        // Cleared before the node is destroyed on return, so that the PDO does not keep a pointer
        // to freed memory.
        pdo->DeviceObjectExtension->DeviceNode = nullptr;
        ObDereferenceObject(pdo);
        return nullptr;
    }
    f.deviceId = deviceId->front();
    // Must come before the instance id is put together, because UniqueID decides its form.
    QueryCapabilities(node);
    auto instanceId = queryId(BusQueryInstanceID, false);
    // A missing or empty instance id is replaced by "0"; two such devices with the same device id
    // would then collide in the duplicate check below.
    std::u16string busInstance = instanceId && !instanceId->empty() ? instanceId->front() : std::u16string(u"0");
    if (busInstance.find(u'\\') != std::u16string::npos) {
        ReportViolation("PNP_INVALID_ID",
                        "BusQueryInstanceID for " + NodeText(node) + " returned \"" + Narrow(busInstance) +
                            "\"; an instance id has no backslash",
                        DriverText(pdo->DriverObject));
        busInstance = u"0";
    }
    // Missing ids do not stop the node from being created; with both lists empty, FindBinding has
    // nothing to match and the node ends in DriverMissing.
    f.hardwareIds = queryId(BusQueryHardwareIDs, true).value_or(std::vector<std::u16string>{});
    f.compatibleIds = queryId(BusQueryCompatibleIDs, true).value_or(std::vector<std::u16string>{});
    f.description = queryText(DeviceTextDescription);
    f.location = queryText(DeviceTextLocationInformation);

    // With UniqueID set, bus instance "0000" is used as it is. Otherwise the parent's prefix goes
    // in front, so equal instances under different parents stay apart.
    f.instanceId = f.capabilities.UniqueID ? busInstance : ParentPrefix(parent) + busInstance;
    f.instancePath = f.deviceId + u"\\" + f.instanceId;

    // The new node is not linked yet, so it cannot match itself. Paths are compared without regard
    // to case.
    for (DeviceNode* other : owner.Nodes()) {
        if (EqualNoCase(other->InstancePath(), f.instancePath)) {
            ReportViolation("PNP_DUPLICATE_INSTANCE",
                            "the bus driver reported a second device with instance path " + Narrow(f.instancePath) +
                                " (a bus that cannot keep instance ids unique clears UniqueID)",
                            DriverText(pdo->DriverObject));
            pdo->DeviceObjectExtension->DeviceNode = nullptr;
            ObDereferenceObject(pdo);
            return nullptr;
        }
    }

    // Other threads read the tree's shape, so the node becomes visible under the lock, and only
    // once its fields are complete.
    std::lock_guard guard(lock);
    parent.Internal().children.push_back(std::move(owned));
    return &node;
}

// Called before the driver is bound and again after START. A failed query leaves the earlier
// answer in place.
void PnpManager::State::QueryCapabilities(DeviceNode& node)
{
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof(DEVICE_CAPABILITIES);
    capabilities.Version = 1;
    // MAXULONG in Address and UINumber means unknown, and stays so unless a driver fills them in.
    capabilities.Address = MAXULONG;
    capabilities.UINumber = MAXULONG;
    PnpIrpResult result = SendPnpIrp(node, IRP_MN_QUERY_CAPABILITIES, [&](IO_STACK_LOCATION& stack) {
        stack.Parameters.DeviceCapabilities.Capabilities = &capabilities;
    });
    if (NT_SUCCESS(result.status)) {
        node.Internal().capabilities = capabilities;
    }
}

// Takes a node out of every list that refers to it, then destroys it. The node must have a parent
// and its children must be gone already; RemoveSubtree sees to that, and Shutdown takes the root
// down itself.
void PnpManager::State::DeleteNode(DeviceNode& node)
{
    auto& f = node.Internal();
    ForgetNodeInterfaces(node);
    if (f.keysAssigned) {
        Kernel::Current().GetRegistry().ForgetDeviceKeys(f.pdo);
    }
    power->ForgetDevice(f.pdo);
    f.pdo->DeviceObjectExtension->DeviceNode = nullptr;
    // Saved because the fields die with the node and the last step still needs the PDO.
    PDEVICE_OBJECT pdo = f.pdo;

    std::unique_ptr<DeviceNode> owned;
    {
        std::lock_guard guard(lock);
        std::erase(pendingRemovals, &node);
        auto& siblings = f.parent->Internal().children;
        auto it = std::find_if(siblings.begin(), siblings.end(),
                               [&](const auto& child) { return child.get() == &node; });
        // Moved out of the vector so that the destructor runs after the lock is released, not
        // inside erase.
        owned = std::move(*it);
        siblings.erase(it);
    }
    owned.reset();
    // May free the PDO, so it comes after everything that uses it.
    ObDereferenceObject(pdo);
}

// Loads a service once and shares its driver object between nodes; names are compared without
// regard to case. UnloadUnusedDrivers takes the entry out again.
NTSTATUS PnpManager::State::LoadService(const DriverBinding& binding, PDRIVER_OBJECT* driver)
{
    for (const auto& loaded : services) {
        if (EqualNoCase(loaded.service, binding.service)) {
            *driver = loaded.driver;
            return STATUS_SUCCESS;
        }
    }
    NTSTATUS status = Kernel::Current().Io().LoadDriver(binding.service, binding.driverEntry, driver);
    // A failed load is not remembered, so the next node with this binding tries again.
    if (NT_SUCCESS(status)) {
        services.push_back({binding.service, *driver});
    }
    return status;
}

std::optional<DriverBinding> PnpManager::State::FindBinding(const DeviceNode& node) const
{
    std::lock_guard guard(lock);
    // Hardware ids rank before compatible ids, each list in its own order.
    for (const auto* ids : {&node.HardwareIds(), &node.CompatibleIds()}) {
        // The first id with a binding wins, whatever the order of the bindings. If a node has
        // hardware ids X and Y and the bindings list Y before X, the binding for X is chosen.
        // Between bindings for the same id the earlier one wins.
        for (const auto& id : *ids) {
            for (const auto& binding : bindings) {
                if (EqualNoCase(binding.id, id)) {
                    // Returned as a copy, so the caller can use it after the lock is released.
                    return binding;
                }
            }
        }
    }
    return std::nullopt;
}

// Chooses the driver, loads it, calls AddDevice, checks the stack it built and hands over to
// SendStart. Each failure leaves its outcome in the node's state, so callers such as
// EnumerateChildren need not look at the returned status.
NTSTATUS PnpManager::State::StartNode(DeviceNode& node)
{
    auto& f = node.Internal();
    std::optional<DriverBinding> binding = FindBinding(node);
    if (!binding) {
        // Kept apart from Failed: no driver was tried here.
        f.state = DeviceNodeState::DriverMissing;
        return STATUS_NO_SUCH_DEVICE;
    }
    f.service = binding->service;
    f.classGuid = binding->classGuid;
    // The binding's description replaces the text the bus gave, if there is one.
    if (!binding->description.empty()) {
        f.description = binding->description;
    }

    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = LoadService(*binding, &driver);
    if (!NT_SUCCESS(status)) {
        f.state = DeviceNodeState::Failed;
        f.problem = status;
        return status;
    }
    // Done once in the node's life, so a later start keeps the same keys. DeleteNode reads the
    // flag to know whether there are keys to forget.
    if (!f.keysAssigned) {
        Kernel::Current().GetRegistry().AssignDeviceKeys(f.pdo, f.instancePath, f.classGuid);
        f.keysAssigned = true;
    }

    PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
    if (addDevice == nullptr) {
        ReportViolation("PNP_NO_ADD_DEVICE",
                        NodeText(node) + " is bound to a driver without an AddDevice routine", DriverText(driver));
        f.state = DeviceNodeState::Failed;
        f.problem = STATUS_INVALID_DEVICE_REQUEST;
        return f.problem;
    }

    // Remembers the top of the stack before the call, so that what AddDevice attached can be told
    // from what was there.
    PDEVICE_OBJECT before = IoGetAttachedDevice(f.pdo);
    {
        DriverScope scope(driver);
        status = addDevice(driver, f.pdo);
    }
    std::vector<PDEVICE_OBJECT> stack = node.Stack();
    // Stack() runs from the PDO upward. If it was {PDO} and is now {PDO, FDO}, before is the PDO
    // and firstNew points at the FDO; if nothing was attached, firstNew is the end.
    auto firstNew = std::find(stack.begin(), stack.end(), before) + 1;
    if (!NT_SUCCESS(status)) {
        if (firstNew != stack.end()) {
            ReportViolation("PNP_ADD_DEVICE_FAILED_ATTACHED",
                            "AddDevice for " + NodeText(node) + " failed with " + StatusText(status) +
                                " but left its device object attached (detach and delete it before failing)",
                            DriverText(driver));
        }
        f.state = DeviceNodeState::Failed;
        f.problem = status;
        return status;
    }
    // Reported but not fatal: the node goes on to START with the stack it has.
    if (firstNew == stack.end()) {
        ReportViolation("PNP_ADD_DEVICE_NOT_ATTACHED",
                        "AddDevice for " + NodeText(node) +
                            " succeeded without attaching a device object to the PDO's stack",
                        DriverText(driver));
    }
    // Each new device is checked, as one AddDevice call may attach several. The flag is cleared
    // after the report so that the stack can be used.
    for (auto it = firstNew; it != stack.end(); ++it) {
        if (((*it)->Flags & DO_DEVICE_INITIALIZING) != 0) {
            ReportViolation("PNP_DEVICE_INITIALIZING_NOT_CLEARED",
                            "AddDevice for " + NodeText(node) + " returned with DO_DEVICE_INITIALIZING still set on "
                                "its device object " + PointerText(*it) + " (clear it before returning)",
                            DriverText((*it)->DriverObject));
            (*it)->Flags &= ~DO_DEVICE_INITIALIZING;
        }
    }
    // Set only after AddDevice succeeded. From here on UnloadUnusedDrivers sees the driver as in
    // use, until RemoveSubtree clears the field.
    f.driver = driver;
    f.problem = STATUS_SUCCESS;
    // Must be set before SendStart: if START fails, RemoveSubtree sends REMOVE_DEVICE because
    // HasStack accepts Added.
    f.state = DeviceNodeState::Added;
    return SendStart(node);
}

NTSTATUS PnpManager::State::SendStart(DeviceNode& node)
{
    auto& f = node.Internal();
    PnpIrpResult result = SendPnpIrp(node, IRP_MN_START_DEVICE, [](IO_STACK_LOCATION& stack) {
        // No resources are assigned, so drivers see null lists and must accept that.
        stack.Parameters.StartDevice.AllocatedResources = nullptr;
        stack.Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
    });
    if (!NT_SUCCESS(result.status)) {
        // A stack that failed to start is taken down again.
        f.problem = result.status;
        // Not final: the bus still reports the device, so the node and its PDO stay, and the node
        // is kept as Failed with the problem stored above.
        RemoveSubtree(node, false, DeviceNodeState::Failed);
        return result.status;
    }
    f.state = DeviceNodeState::Started;
    // Asked again of the whole stack, now that its drivers run.
    QueryCapabilities(node);
    // Announced before the children are enumerated, so subscribers hear of a parent's interfaces
    // before those its children enable while starting. EnumerateChildren also depends on the
    // Started state set above.
    AnnounceInterfaces(node);
    EnumerateChildren(node);
    return STATUS_SUCCESS;
}

// Asks the bus for its children and brings the tree in line with the answer. The steps are: copy
// and validate the list, check each PDO and its reference, retire children no longer listed,
// create and start new ones, and finally drop the references the bus took.
void PnpManager::State::EnumerateChildren(DeviceNode& node)
{
    if (node.State() != DeviceNodeState::Started) {
        return;
    }
    PnpIrpResult result = SendPnpIrp(node, IRP_MN_QUERY_DEVICE_RELATIONS, [](IO_STACK_LOCATION& stack) {
        stack.Parameters.QueryDeviceRelations.Type = BusRelations;
    });
    auto relations = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
    // STATUS_NOT_SUPPORTED means that no driver answered. With no list it counts as an empty one,
    // so existing children are then treated as gone.
    if (!NT_SUCCESS(result.status) && result.status != STATUS_NOT_SUPPORTED) {
        // A failed query changes nothing.
        return;
    }

    std::vector<PDEVICE_OBJECT> listed;
    if (relations != nullptr) {
        std::optional<size_t> bytes = PoolBlockSize(relations);
        if (!bytes) {
            ReportViolation("PNP_RELATIONS_NOT_POOL",
                            "BusRelations of " + NodeText(node) +
                                " is not a pool allocation; the PnP manager frees the list with ExFreePool",
                            NodeDriverText(node));
            return;
        }
        // Checks the count against the block before any entry is read. On a 64-bit build three
        // objects need 8 + 3 * 8 = 32 bytes, so a 24-byte block with Count 3 is refused.
        const size_t needed = offsetof(DEVICE_RELATIONS, Objects) + relations->Count * sizeof(PDEVICE_OBJECT);
        if (needed > *bytes) {
            ReportViolation("PNP_RELATIONS_MALFORMED",
                            "BusRelations of " + NodeText(node) + " counts " + std::to_string(relations->Count) +
                                " objects in a " + std::to_string(*bytes) + "-byte list",
                            NodeDriverText(node));
            ExFreePool(relations);
            return;
        }
        listed.assign(relations->Objects, relations->Objects + relations->Count);
        ExFreePool(relations);
    }

    // Check each object reported and the reference the bus driver took on it.
    auto& objects = Kernel::Current().Objects();
    std::vector<PDEVICE_OBJECT> reported;  // valid PDOs, each once
    std::vector<PDEVICE_OBJECT> toDereference;
    for (size_t i = 0; i < listed.size(); ++i) {
        PDEVICE_OBJECT object = listed[i];
        if (object == nullptr || objects.TypeOf(object) != *IoDeviceObjectType) {
            ReportViolation("PNP_RELATION_NOT_PDO",
                            "BusRelations of " + NodeText(node) + " lists " + PointerText(object) +
                                ", which is not a device object",
                            NodeDriverText(node));
            continue;
        }
        DeviceNode* existing = NodeOfPdo(object);
        const auto earlier = static_cast<LONG_PTR>(std::count(listed.begin(), listed.begin() + i, object));
        // Adds up the references that must exist: one until the device is deleted, one held by its
        // node, one for each earlier place in this list and one for this place. A new PDO listed
        // once needs 2, a PDO with a node 3, and the second listing of a new PDO also 3. None is
        // dropped until the end of the method, so the sum holds throughout the loop.
        const LONG_PTR expected = (DeviceDeleted(object) ? 0 : 1) + (existing != nullptr ? 1 : 0) + earlier + 1;
        if (objects.ReferenceCount(object) < expected) {
            ReportViolation("PNP_RELATION_NOT_REFERENCED",
                            "BusRelations of " + NodeText(node) + " lists device " + PointerText(object) +
                                " without a reference for it (call ObReferenceObject on each reported PDO; the PnP "
                                "manager drops that reference)",
                            NodeDriverText(node));
        } else {
            // Only a reference that was really taken is dropped later; otherwise the drop would
            // use up one that belongs to the node or the bus driver.
            toDereference.push_back(object);
        }
        // Tested after the reference was noted, because a rejected PDO's reference has to be
        // dropped as well.
        if (DeviceDeleted(object)) {
            ReportViolation("PNP_REPORTED_PDO_DELETED",
                            "BusRelations of " + NodeText(node) + " lists device " + PointerText(object) +
                                ", which its driver has deleted",
                            NodeDriverText(node));
            continue;
        }
        // A device attached on top of another is not the bottom of a stack, and a PDO whose node
        // hangs under another parent belongs to that bus.
        if (object->DeviceObjectExtension->AttachedTo != nullptr ||
            (existing != nullptr && existing->Parent() != &node)) {
            ReportViolation("PNP_RELATION_NOT_PDO",
                            "BusRelations of " + NodeText(node) + " lists device " + PointerText(object) +
                                ", which is not a PDO of this bus",
                            NodeDriverText(node));
            continue;
        }
        // A PDO listed twice gets one node, while both of its references are in toDereference.
        if (std::find(reported.begin(), reported.end(), object) == reported.end()) {
            reported.push_back(object);
        }
    }

    // Children no longer reported are gone: surprise-removed when running,
    // removed once their handles close.
    for (DeviceNode* child : node.Children()) {
        auto& c = child->Internal();
        if (std::find(reported.begin(), reported.end(), c.pdo) != reported.end()) {
            continue;
        }
        c.reported = false;
        // Already on its way out, so it must neither get a second SURPRISE_REMOVAL nor be queued
        // twice.
        if (c.removalPending || c.state == DeviceNodeState::SurpriseRemoved) {
            continue;
        }
        SurpriseRemoveSubtree(*child);
        {
            // Queued after the drivers have heard of the removal, and under the lock, which must
            // not be held while they run.
            std::lock_guard guard(lock);
            c.removalPending = true;
            pendingRemovals.push_back(child);
        }
    }
    // Runs before new nodes are made. If a bus replaced a PDO by another with the same instance
    // path, the old node is gone by now unless handles keep it, and CreateNode does not take the
    // new one for a duplicate.
    CompletePendingRemovals();

    for (PDEVICE_OBJECT object : reported) {
        // Known children are left as they are; they are not started a second time.
        if (NodeOfPdo(object) != nullptr) {
            continue;
        }
        if (DeviceNode* child = CreateNode(node, object); child != nullptr) {
            StartNode(*child);
        }
    }
    // Dropped last, since the bus's references kept the objects alive through all the steps above.
    // The new nodes hold their own by now.
    for (PDEVICE_OBJECT object : toDereference) {
        ObDereferenceObject(object);
    }
}

// Visits the whole subtree but sends the IRP to running nodes only. The others keep their state
// and are still taken down by RemoveSubtree later.
void PnpManager::State::SurpriseRemoveSubtree(DeviceNode& node)
{
    for (DeviceNode* child : node.Children()) {
        SurpriseRemoveSubtree(*child);
    }
    auto& f = node.Internal();
    if (IsRunning(f.state)) {
        SendPnpIrp(node, IRP_MN_SURPRISE_REMOVAL);
        f.state = DeviceNodeState::SurpriseRemoved;
    }
}

namespace {

// Counts the node and everything below it, since one open handle anywhere in the subtree holds up
// its removal.
ULONG SubtreeHandles(DeviceNode& node)
{
    ULONG handles = node.OpenHandleCount();
    for (DeviceNode* child : node.Children()) {
        handles += SubtreeHandles(*child);
    }
    return handles;
}

}  // namespace

// Removes one subtree per round and then looks at the list afresh, because a removal runs driver
// code and may take other nodes off the list with it. It stops when each remaining subtree still
// has a handle open.
void PnpManager::State::CompletePendingRemovals()
{
    for (;;) {
        std::vector<DeviceNode*> candidates;
        {
            std::lock_guard guard(lock);
            candidates = pendingRemovals;
        }
        // Handle counts are read outside the lock (Children() takes it).
        auto ready = std::find_if(candidates.begin(), candidates.end(),
                                  [](DeviceNode* node) { return SubtreeHandles(*node) == 0; });
        if (ready == candidates.end()) {
            return;
        }
        DeviceNode& node = **ready;
        {
            std::lock_guard guard(lock);
            // Taken off the list before removal starts, so that the list holds no pointer to a
            // node about to be destroyed.
            std::erase(pendingRemovals, &node);
            node.Internal().removalPending = false;
        }
        RemoveSubtree(node, true, DeviceNodeState::Removed);
    }
}

// Recursive teardown that sends REMOVE_DEVICE, checks that the drivers let go, and then deletes or
// keeps the node. It does not look at open handles; callers decide when the time has come. For a
// final removal keptState has no effect.
void PnpManager::State::RemoveSubtree(DeviceNode& node, bool final, DeviceNodeState keptState)
{
    // The children go first, and with their parent's stack they leave the tree.
    for (DeviceNode* child : node.Children()) {
        {
            // A child waiting for its own handles goes with its parent now, so it must not stay
            // queued.
            std::lock_guard guard(lock);
            std::erase(pendingRemovals, child);
        }
        RemoveSubtree(*child, true, DeviceNodeState::Removed);
    }

    auto& f = node.Internal();
    // A node without a stack still gets REMOVE_DEVICE when its device is gone,
    // so that the bus driver deletes the PDO.
    if (HasStack(f.state) || final) {
        std::vector<PDEVICE_OBJECT> stack = node.Stack();
        for (PDEVICE_OBJECT device : stack) {
            // Keeps the device objects readable after their drivers delete them; the checks below
            // look at each one.
            ObReferenceObject(device);
        }
        SendPnpIrp(node, IRP_MN_REMOVE_DEVICE);
        // For the PnP manager's own bus the PDO is deleted here, after the IRP has come back.
        // Other bus drivers delete theirs while handling REMOVE_DEVICE.
        if (f.pdo->DriverObject == rootDriver) {
            rootbus::DeleteIfAbsent(f.pdo);
        }

        // Every driver above the PDO detaches and deletes its device object.
        for (size_t i = 1; i < stack.size(); ++i) {
            // The index starts at 1 because entry 0 is the PDO, which belongs to the bus driver
            // and has its own check below.
            if (!DeviceDeleted(stack[i])) {
                ReportViolation("PNP_REMOVE_DEVICE_NOT_DELETED",
                                "after IRP_MN_REMOVE_DEVICE for " + NodeText(node) + " its device object " +
                                    PointerText(stack[i]) +
                                    " still exists (detach it with IoDetachDevice and delete it with IoDeleteDevice)",
                                DriverText(stack[i]->DriverObject));
            }
        }
        if (PDEVICE_OBJECT above = f.pdo->AttachedDevice; above != nullptr) {
            ReportViolation("PNP_REMOVE_DEVICE_NOT_DETACHED",
                            "after IRP_MN_REMOVE_DEVICE for " + NodeText(node) + " device " + PointerText(above) +
                                " is still attached to the PDO",
                            DriverText(above->DriverObject));
        }
        // A bus driver keeps the PDO of a device it still reports.
        if (!final && DeviceDeleted(f.pdo)) {
            ReportViolation("PNP_REPORTED_PDO_DELETED",
                            "the bus driver deleted the PDO of " + NodeText(node) +
                                " in IRP_MN_REMOVE_DEVICE although it still reports the device (delete a PDO only "
                                "once the device is gone from BusRelations)",
                            DriverText(f.pdo->DriverObject));
        }
        DisableInterfaces(node);
        for (size_t i = 1; i < stack.size(); ++i) {
            // The PDO is not in this loop; DeleteNode makes power forget it when the node goes, as
            // a kept node may be started again.
            power->ForgetDevice(stack[i]);
        }
        for (PDEVICE_OBJECT device : stack) {
            ObDereferenceObject(device);
        }
        // UnloadUnusedDrivers reads this field, so the driver can be unloaded once no other node
        // uses it and its device objects are gone.
        f.driver = nullptr;
    }

    if (final) {
        // Destroys the node, so neither it nor its fields may be touched afterwards.
        DeleteNode(node);
    } else {
        f.state = keptState;
    }
}

// Asks each started node, children first, and stops at the first refusal. On success the nodes
// stay in QueryRemoved, which HasStack accepts, so RemoveSubtree can follow. On a veto those
// already asked go back to Started.
NTSTATUS PnpManager::State::QueryRemoveSubtree(DeviceNode& node)
{
    std::vector<DeviceNode*> order;
    PostOrder(node, order);
    std::vector<DeviceNode*> queried;
    NTSTATUS veto = STATUS_SUCCESS;
    for (DeviceNode* current : order) {
        if (current->State() != DeviceNodeState::Started) {
            continue;
        }
        PnpIrpResult result = SendPnpIrp(*current, IRP_MN_QUERY_REMOVE_DEVICE);
        // Recorded before the status is tested, so that a node that refuses is in the list for the
        // cancel as well.
        queried.push_back(current);
        if (!NT_SUCCESS(result.status)) {
            veto = result.status;
            break;
        }
        current->Internal().state = DeviceNodeState::QueryRemoved;
    }
    if (NT_SUCCESS(veto)) {
        return STATUS_SUCCESS;
    }
    // Every stack that saw the query hears it is off, the vetoing one too
    // (some of its drivers may have agreed before one below refused).
    for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
        // Goes in reverse, parents before children. If child C agreed and its parent P refused, P
        // is told first and then C.
        SendPnpIrp(**it, IRP_MN_CANCEL_REMOVE_DEVICE);
        (*it)->Internal().state = DeviceNodeState::Started;
    }
    return veto;
}

void PnpManager::State::UnloadUnusedDrivers()
{
    if (root == nullptr) {
        return;
    }
    // Drivers are compared with the nodes' driver field, which RemoveSubtree clears, so this is
    // useful only after removals have finished.
    std::vector<DeviceNode*> nodes = owner.Nodes();
    for (size_t i = 0; i < services.size();) {
        PDRIVER_OBJECT driver = services[i].driver;
        bool used = std::any_of(nodes.begin(), nodes.end(), [&](DeviceNode* node) {
            return node->Internal().driver == driver;
        });
        // A driver with device objects left (a bus driver's PDOs) stays loaded.
        if (used || driver->DeviceObject != nullptr) {
            ++i;
            continue;
        }
        // The entry goes before the driver, so LoadService cannot hand out a driver object being
        // unloaded. The index stays put because the next entry moves into this place.
        services.erase(services.begin() + static_cast<std::ptrdiff_t>(i));
        Kernel::Current().Io().UnloadDriver(driver);
    }
}

// Works from the leaves to the root: devices, their drivers, the root node with its PDO, and the
// root bus driver last. It needs an existing root.
void PnpManager::State::Shutdown()
{
    for (DeviceNode* child : root->Children()) {
        // Marked absent first, so that DeleteIfAbsent deletes the PDO when RemoveSubtree has sent
        // REMOVE_DEVICE. The whole tree hears of the surprise removal before any stack is removed
        // in the second loop.
        rootbus::MarkAbsent(child->Pdo());
        SurpriseRemoveSubtree(*child);
    }
    for (DeviceNode* child : root->Children()) {
        RemoveSubtree(*child, true, DeviceNodeState::Removed);
    }
    {
        std::lock_guard guard(lock);
        pendingRemovals.clear();
    }
    UnloadUnusedDrivers();
    // What is left still has device objects: unloading reports them.
    while (!services.empty()) {
        // The entries left go in reverse order of loading, and are unloaded even though they still
        // have device objects.
        PDRIVER_OBJECT driver = services.back().driver;
        services.pop_back();
        Kernel::Current().Io().UnloadDriver(driver);
    }

    PDEVICE_OBJECT busPdo = root->Pdo();
    // Detached from its node first, as the root node is destroyed below while the PDO lives on
    // until its reference is dropped.
    busPdo->DeviceObjectExtension->DeviceNode = nullptr;
    rootbus::DeleteBusPdo(busPdo);
    std::unique_ptr<DeviceNode> rootNode;
    {
        std::lock_guard guard(lock);
        // Moved out under the lock so that other threads see no root, and destroyed after the lock
        // is released.
        rootNode = std::move(root);
    }
    rootNode.reset();
    ObDereferenceObject(busPdo);
    // Comes after the bus PDO has been deleted and released, since that PDO belongs to this
    // driver.
    Kernel::Current().Io().UnloadDriver(rootDriver);
    rootDriver = nullptr;
}

}  // namespace platform
