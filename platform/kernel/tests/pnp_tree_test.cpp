// The PnP manager's device tree and the sequences of Device Fundamentals, as
// the test bus and function drivers see them.
#include "pnp_test_drivers.h"

#include "io_manager.h"
#include "pnp.h"
#include "verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using platform::DeviceNode;
using platform::DeviceNodeState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

bool IsLoaded(platform::Kernel& kernel, const std::string& name)
{
    auto& io = kernel.Io();
    auto drivers = io.LoadedDrivers();
    return std::any_of(drivers.begin(), drivers.end(),
                       [&](PDRIVER_OBJECT driver) { return io.DriverName(driver) == name; });
}

// A machine with the test bus on the root bus and the function driver on its child.
class PnpTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The settings belong to the whole test program and not to the fixture, so without this
        // reset a veto or fault set by one test would still act in the next.
        pnptest::ResetTestDrivers();
        // Both bindings must stand before AddBus, because adding the root device also starts the
        // bus and its child. A driver is chosen by hardware id: the bus by the id handed to
        // AddRootDevice, the child by LUMOTEST\CHILD_01, which its PDO reports.
        Pnp().AddDriverBinding({u"LUMOTEST\\BUS", u"lumobus", pnptest::BusDriverEntry});
        Pnp().AddDriverBinding({u"LUMOTEST\\CHILD_01", u"lumofunc", pnptest::FunctionDriverEntry});
    }

    platform::PnpManager& Pnp() { return kernel.Pnp(); }

    DeviceNode* AddBus()
    {
        return Pnp().AddRootDevice({u"LumoBus", {u"LUMOTEST\\BUS"}, {}, u"Lumo test bus"});
    }

    // The bus started with its child; the log starts empty.
    void StartTree()
    {
        // Tests call this themselves, and SetUp does not, so that a setting which counts while the
        // bus enumerates, such as childUniqueId, can be made first.
        bus = AddBus();
        ASSERT_NE(bus, nullptr);
        ASSERT_EQ(bus->Children().size(), 1u);
        child = bus->Children().front();
        pnptest::IrpLog().clear();
    }

    platform::Kernel kernel;
    // Both nodes belong to the PnP manager. A root device leaves the tree when it is removed, so
    // tests that check this copy its InstancePath beforehand and look the path up with FindNode
    // instead of using the old pointer.
    DeviceNode* bus = nullptr;
    DeviceNode* child = nullptr;
};

TEST_F(PnpTreeTest, TwoLevelTreeStartsInWindowsOrder)
{
    DeviceNode* added = AddBus();
    ASSERT_NE(added, nullptr);

    // An IRP sent to a stack is logged by each test driver it reaches, the upper one first, so the
    // child's START_DEVICE gives a func entry and then a child entry. Before func AddDevice that
    // stack is the PDO alone, hence the single entries. The bus has no QUERY_ID entries: its ids
    // came with AddRootDevice.
    EXPECT_THAT(pnptest::IrpLog(),
                ElementsAre("bus AddDevice", "bus START_DEVICE", "bus QUERY_CAPABILITIES",
                            "bus QUERY_DEVICE_RELATIONS",
                            // The new PDO alone answers its queries...
                            "child QUERY_ID DeviceID", "child QUERY_CAPABILITIES", "child QUERY_ID InstanceID",
                            "child QUERY_ID HardwareIDs", "child QUERY_ID CompatibleIDs", "child QUERY_DEVICE_TEXT",
                            "child QUERY_DEVICE_TEXT",
                            // ...then its driver is added, and START goes down the whole stack.
                            "func AddDevice", "func START_DEVICE", "child START_DEVICE", "func QUERY_CAPABILITIES",
                            "child QUERY_CAPABILITIES", "func QUERY_DEVICE_RELATIONS",
                            "child QUERY_DEVICE_RELATIONS"));

    EXPECT_EQ(added->InstancePath(), u"ROOT\\LUMOBUS\\0000");
    EXPECT_EQ(added->State(), DeviceNodeState::Started);
    ASSERT_EQ(added->Children().size(), 1u);
    DeviceNode* node = added->Children().front();
    EXPECT_EQ(node->State(), DeviceNodeState::Started);
    EXPECT_EQ(node->DeviceId(), pnptest::kChildDeviceId);
    EXPECT_THAT(node->HardwareIds(), ElementsAre(u"LUMOTEST\\CHILD_01", u"LUMOTEST\\CHILD"));
    EXPECT_THAT(node->CompatibleIds(), IsEmpty());
    EXPECT_EQ(node->Description(), pnptest::kChildDescription);
    EXPECT_EQ(node->Service(), u"lumofunc");
    // The bus does not vouch for unique instance ids: the parent's prefix goes in front.
    EXPECT_TRUE(node->InstancePath().starts_with(u"LUMOTEST\\CHILD\\"));
    // The child answers "01" as its instance id, and the path ends in the parent's prefix, an
    // ampersand and that id. With childUniqueId set it is plain LUMOTEST\CHILD\01.
    EXPECT_TRUE(node->InstancePath().ends_with(u"&01"));
    EXPECT_EQ(node->Pdo(), pnptest::ChildPdo());
    EXPECT_EQ(node->Pdo()->DeviceObjectExtension->DeviceNode, node);
    EXPECT_THAT(node->Stack(), ElementsAre(pnptest::ChildPdo(), pnptest::FunctionDevice()));
    EXPECT_EQ(Pnp().NodeOf(pnptest::FunctionDevice()), node);
    // The bus's reference from BusRelations was dropped; what is left is the
    // creation reference, the node's own, and the function device's attachment.
    EXPECT_EQ(kernel.Objects().ReferenceCount(node->Pdo()), 3);
    EXPECT_EQ(Pnp().FindNode(node->InstancePath()), node);
    EXPECT_TRUE(node->Capabilities().SurpriseRemovalOK);
}

TEST_F(PnpTreeTest, UniqueInstanceIdsKeepTheBusInstanceId)
{
    pnptest::Settings().childUniqueId = true;
    StartTree();
    EXPECT_EQ(child->InstancePath(), u"LUMOTEST\\CHILD\\01");
}

TEST_F(PnpTreeTest, RebalanceStopsAndRestartsTheStack)
{
    StartTree();
    EXPECT_EQ(Pnp().RebalanceDevice(*child), STATUS_SUCCESS);
    // There is no AddDevice and no QUERY_ID here: a rebalance keeps the node and the function
    // device and only stops and starts them. Capabilities and relations are asked for again after
    // the second START_DEVICE.
    EXPECT_THAT(pnptest::IrpLog(),
                ElementsAre("func QUERY_STOP_DEVICE", "child QUERY_STOP_DEVICE", "func STOP_DEVICE",
                            "child STOP_DEVICE", "func START_DEVICE", "child START_DEVICE", "func QUERY_CAPABILITIES",
                            "child QUERY_CAPABILITIES", "func QUERY_DEVICE_RELATIONS",
                            "child QUERY_DEVICE_RELATIONS"));
    EXPECT_EQ(child->State(), DeviceNodeState::Started);
}

TEST_F(PnpTreeTest, VetoedQueryStopIsCancelled)
{
    StartTree();
    pnptest::Settings().funcQueryStopStatus = STATUS_DEVICE_BUSY;
    // The function driver's status comes back unchanged. The log has no child QUERY_STOP_DEVICE,
    // since the refusing driver does not pass the IRP down, and no STOP_DEVICE follows, so the
    // node stays Started.
    EXPECT_EQ(Pnp().RebalanceDevice(*child), STATUS_DEVICE_BUSY);
    // The stack that refused hears the cancel too, the bus first.
    EXPECT_THAT(pnptest::IrpLog(),
                ElementsAre("func QUERY_STOP_DEVICE", "func CANCEL_STOP_DEVICE", "child CANCEL_STOP_DEVICE"));
    EXPECT_EQ(child->State(), DeviceNodeState::Started);
}

TEST_F(PnpTreeTest, VetoedQueryRemoveSendsCancelRemoveAndKeepsTheTree)
{
    StartTree();
    pnptest::Settings().funcQueryRemoveStatus = STATUS_UNSUCCESSFUL;
    // Removing the bus has to ask its child first. The bus has no entry at all: it was not
    // queried, so it gets no cancel, whereas the child PDO hears the cancel although it never saw
    // the query.
    EXPECT_EQ(Pnp().RemoveDevice(*bus), STATUS_UNSUCCESSFUL);
    // Children are asked first; the refusal stops the query before the bus.
    EXPECT_THAT(pnptest::IrpLog(),
                ElementsAre("func QUERY_REMOVE_DEVICE", "func CANCEL_REMOVE_DEVICE", "child CANCEL_REMOVE_DEVICE"));
    EXPECT_EQ(bus->State(), DeviceNodeState::Started);
    EXPECT_EQ(child->State(), DeviceNodeState::Started);
}

TEST_F(PnpTreeTest, UserRemovalQueriesAndRemovesChildrenFirst)
{
    StartTree();
    const std::u16string busPath = bus->InstancePath();
    EXPECT_EQ(Pnp().RemoveDevice(*bus), STATUS_SUCCESS);
    // Two full passes: all queries are answered before the first REMOVE_DEVICE, so a refusal finds
    // nothing removed yet. Both passes go from the child to the bus, and the drivers are unloaded
    // after the last device is gone.
    EXPECT_THAT(pnptest::IrpLog(),
                ElementsAre("func QUERY_REMOVE_DEVICE", "child QUERY_REMOVE_DEVICE", "bus QUERY_REMOVE_DEVICE",
                            "func REMOVE_DEVICE", "child REMOVE_DEVICE", "bus REMOVE_DEVICE", "bus Unload",
                            "func Unload"));
    // A root device leaves the tree, and its drivers are unloaded with it.
    EXPECT_EQ(Pnp().FindNode(busPath), nullptr);
    EXPECT_THAT(Pnp().Root().Children(), IsEmpty());
    EXPECT_FALSE(IsLoaded(kernel, "lumobus"));
    EXPECT_FALSE(IsLoaded(kernel, "lumofunc"));
}

TEST_F(PnpTreeTest, DisableKeepsTheReportedPdoAndEnableBuildsANewStack)
{
    StartTree();
    PDEVICE_OBJECT pdo = child->Pdo();
    // Disabling takes away the function device but not the PDO, as the bus still reports the
    // child. The PDO gets REMOVE_DEVICE and lives on, while lumofunc loses its last device and is
    // unloaded. The bus device sees nothing of this.
    EXPECT_EQ(Pnp().DisableDevice(*child), STATUS_SUCCESS);
    EXPECT_THAT(pnptest::IrpLog(), ElementsAre("func QUERY_REMOVE_DEVICE", "child QUERY_REMOVE_DEVICE",
                                               "func REMOVE_DEVICE", "child REMOVE_DEVICE", "func Unload"));
    EXPECT_EQ(child->State(), DeviceNodeState::Disabled);
    EXPECT_EQ(pnptest::ChildPdo(), pdo);
    EXPECT_THAT(child->Stack(), ElementsAre(pdo));

    pnptest::IrpLog().clear();
    EXPECT_EQ(Pnp().EnableDevice(*child), STATUS_SUCCESS);
    EXPECT_EQ(child->State(), DeviceNodeState::Started);
    EXPECT_THAT(child->Stack(), ElementsAre(pdo, pnptest::FunctionDevice()));
    EXPECT_EQ(pnptest::IrpLog().front(), "func AddDevice");
    EXPECT_TRUE(IsLoaded(kernel, "lumofunc"));
}

TEST_F(PnpTreeTest, SurpriseRemovalGoesChildrenFirstAndRemovalWaitsForTheLastHandle)
{
    StartTree();
    const std::u16string busPath = bus->InstancePath();
    PDEVICE_OBJECT function = pnptest::FunctionDevice();
    // The handle is opened on the function device but counted on the node, so it is the child's
    // removal that has to wait for HandleClosed.
    Pnp().HandleOpened(function);
    EXPECT_EQ(child->OpenHandleCount(), 1u);

    // An unplugged device cannot refuse, so there is no query pass. REMOVE_DEVICE is held back for
    // the bus too, although only the child has an open handle, because a parent is removed after
    // its children.
    Pnp().UnplugRootDevice(*bus);
    EXPECT_THAT(pnptest::IrpLog(),
                ElementsAre("func SURPRISE_REMOVAL", "child SURPRISE_REMOVAL", "bus SURPRISE_REMOVAL"));
    EXPECT_EQ(bus->State(), DeviceNodeState::SurpriseRemoved);
    EXPECT_EQ(child->State(), DeviceNodeState::SurpriseRemoved);

    // Work queued meanwhile does not remove a device whose handle is open.
    Pnp().RunQueuedWork();
    EXPECT_EQ(pnptest::IrpLog().size(), 3u);

    // Closing the last handle carries out the waiting removals within this call; no RunQueuedWork
    // is needed.
    Pnp().HandleClosed(function);
    EXPECT_THAT(pnptest::IrpLog(),
                ElementsAre("func SURPRISE_REMOVAL", "child SURPRISE_REMOVAL", "bus SURPRISE_REMOVAL",
                            "func REMOVE_DEVICE", "child REMOVE_DEVICE", "bus REMOVE_DEVICE", "bus Unload",
                            "func Unload"));
    EXPECT_EQ(Pnp().FindNode(busPath), nullptr);
}

TEST_F(PnpTreeTest, ChildThatLeavesItsBusIsSurpriseRemovedAndDeleted)
{
    StartTree();
    pnptest::UnplugChild();
    // The bus only asked: the PnP manager queries when it gets to it.
    EXPECT_THAT(pnptest::IrpLog(), IsEmpty());

    Pnp().RunQueuedWork();
    // The bus answers without the child, and that absence is what starts the surprise removal.
    // With no handle open, REMOVE_DEVICE follows in the same run. The bus device itself gets only
    // the query.
    EXPECT_THAT(pnptest::IrpLog(),
                ElementsAre("bus QUERY_DEVICE_RELATIONS", "func SURPRISE_REMOVAL", "child SURPRISE_REMOVAL",
                            "func REMOVE_DEVICE", "child REMOVE_DEVICE", "func Unload"));
    EXPECT_THAT(bus->Children(), IsEmpty());
    // Unlike after DisableDevice, the PDO does not outlive REMOVE_DEVICE, because the bus no
    // longer reports it.
    EXPECT_EQ(pnptest::ChildPdo(), nullptr);
    EXPECT_EQ(bus->State(), DeviceNodeState::Started);
}

TEST_F(PnpTreeTest, QueryInterfaceGoesDownTheStackToTheBus)
{
    StartTree();
    INTERFACE busInterface{};
    EXPECT_EQ(Pnp().QueryInterface(*child, pnptest::GUID_LUMOTEST_BUS_INTERFACE, sizeof(INTERFACE), 1, &busInterface),
              STATUS_SUCCESS);
    EXPECT_EQ(busInterface.Context, pnptest::ChildPdo());
    EXPECT_EQ(busInterface.Version, 1);
    // An interface nobody knows keeps the status the IRP started with.
    EXPECT_EQ(Pnp().QueryInterface(*child, pnptest::GUID_DEVINTERFACE_LUMOTEST, sizeof(INTERFACE), 1, &busInterface),
              STATUS_NOT_SUPPORTED);
    EXPECT_THAT(pnptest::IrpLog(), ElementsAre("func QUERY_INTERFACE", "child QUERY_INTERFACE", "func QUERY_INTERFACE",
                                               "child QUERY_INTERFACE"));
}

TEST_F(PnpTreeTest, ShutdownTakesTheTreeDownChildrenFirst)
{
    StartTree();
    // Shutdown takes the surprise-removal path, which has no queries, so a driver gets no chance
    // to veto it.
    Pnp().Shutdown();
    EXPECT_THAT(pnptest::IrpLog(),
                ElementsAre("func SURPRISE_REMOVAL", "child SURPRISE_REMOVAL", "bus SURPRISE_REMOVAL",
                            "func REMOVE_DEVICE", "child REMOVE_DEVICE", "bus REMOVE_DEVICE", "bus Unload",
                            "func Unload"));
    EXPECT_TRUE(kernel.Io().LoadedDrivers().empty());
}

//
// A driver's wrong answers are reported, with the driver named.
//

enum class CarelessFault { None, KeepsDeviceInitializing, FailsStop, KeepsDeviceAtRemove };
// Globals, because the driver callbacks have fixed signatures with no room for a fixture pointer.
// PnpCheckTest resets both in SetUp.
CarelessFault g_fault;
std::vector<std::pair<NTSTATUS, KIRQL>> g_arrivals;

struct CarelessExtension {
    PDEVICE_OBJECT lower;
};

// Does what starting, stopping and removing need while g_fault is None; two of the faults change
// one step here, the third acts in CarelessAddDevice. IRPs without a case of their own go down
// with their status unchanged.
NTSTATUS CarelessPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto extension = static_cast<CarelessExtension*>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    g_arrivals.emplace_back(Irp->IoStatus.Status, KeGetCurrentIrql());
    // The IRP is completed here, so the lower device never sees this STOP_DEVICE. A driver may
    // refuse at QUERY_STOP_DEVICE, but the stop itself must succeed.
    if (stack->MinorFunction == IRP_MN_STOP_DEVICE && g_fault == CarelessFault::FailsStop) {
        Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_UNSUCCESSFUL;
    }
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(Irp);
        // The IRP goes down before the detach and delete, since the extension that holds the lower
        // pointer goes away with the device object. The IRP may be completed and freed once this
        // call returns, so the saved status is returned and the IRP is not read again.
        NTSTATUS status = IoCallDriver(extension->lower, Irp);
        if (g_fault != CarelessFault::KeepsDeviceAtRemove) {
            IoDetachDevice(extension->lower);
            IoDeleteDevice(DeviceObject);
        }
        return status;
    }
    // PnP IRPs arrive with STATUS_NOT_SUPPORTED, so a driver that handles one has to set success
    // before passing it on.
    if (stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE || stack->MinorFunction == IRP_MN_STOP_DEVICE ||
        stack->MinorFunction == IRP_MN_START_DEVICE) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(extension->lower, Irp);
}

NTSTATUS CarelessAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(DriverObject, sizeof(CarelessExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    static_cast<CarelessExtension*>(device->DeviceExtension)->lower =
        IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    // IoCreateDevice sets DO_DEVICE_INITIALIZING, and for a device made in AddDevice the driver
    // must clear it itself, after attaching. The fault leaves it set and still returns success.
    if (g_fault != CarelessFault::KeepsDeviceInitializing) {
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CarelessDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    DriverObject->MajorFunction[IRP_MJ_PNP] = CarelessPnp;
    DriverObject->DriverExtension->AddDevice = CarelessAddDevice;
    return STATUS_SUCCESS;
}

// Loads a driver with a chosen fault and checks which rules the verifier reports. The capture
// collects violations so that the test can go on; without one, a violation ends the process.
class PnpCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_fault = CarelessFault::None;
        g_arrivals.clear();
        kernel.Pnp().AddDriverBinding({u"LUMOTEST\\CARELESS", u"careless", CarelessDriverEntry});
    }

    DeviceNode* AddCareless() { return kernel.Pnp().AddRootDevice({u"Careless", {u"LUMOTEST\\CARELESS"}, {}, {}}); }

    // Declared first: it outlives the kernel, whose shutdown may report more.
    platform::ViolationCapture capture;
    platform::Kernel kernel;
};

TEST_F(PnpCheckTest, PnpIrpsArriveAtPassiveLevelWithStatusNotSupported)
{
    DeviceNode* node = AddCareless();
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(kernel.Pnp().RebalanceDevice(*node), STATUS_SUCCESS);
    ASSERT_FALSE(g_arrivals.empty());
    for (const auto& [status, irql] : g_arrivals) {
        EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(irql, PASSIVE_LEVEL);
    }
    EXPECT_THAT(capture.Violations(), IsEmpty());
}

TEST_F(PnpCheckTest, WrongAnswersAreReported)
{
    struct Case {
        CarelessFault fault;
        const char* rule;
    };
    // KeepsDeviceAtRemove stands twice because one removal breaks two rules, not deleted and not
    // detached; each pass looks for one of them.
    const Case cases[] = {
        {CarelessFault::KeepsDeviceInitializing, "PNP_DEVICE_INITIALIZING_NOT_CLEARED"},
        {CarelessFault::FailsStop, "PNP_IRP_MUST_SUCCEED"},
        {CarelessFault::KeepsDeviceAtRemove, "PNP_REMOVE_DEVICE_NOT_DELETED"},
        {CarelessFault::KeepsDeviceAtRemove, "PNP_REMOVE_DEVICE_NOT_DETACHED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        capture.Clear();
        g_fault = c.fault;
        DeviceNode* node = AddCareless();
        ASSERT_NE(node, nullptr);
        // These calls bring out the faults that AddDevice does not: the rebalance sends
        // STOP_DEVICE, the disable REMOVE_DEVICE. Their results are not checked, since a fault may
        // make them fail.
        kernel.Pnp().RebalanceDevice(*node);
        kernel.Pnp().DisableDevice(*node);
        EXPECT_EQ(capture.Count(c.rule), 1u);
        // A fault can leave reports of other rules too, as KeepsDeviceAtRemove does, so the driver
        // name is compared just for this case's rule.
        for (const auto& violation : capture.Violations()) {
            if (violation.rule == c.rule) {
                EXPECT_EQ(violation.caller, "\\Driver\\careless");
            }
        }
        // The next case starts on a fresh device.
        g_fault = CarelessFault::None;
        kernel.Pnp().RemoveDevice(*node);
    }
}

TEST_F(PnpCheckTest, RelationsWithoutAReferenceAreReported)
{
    pnptest::ResetTestDrivers();
    pnptest::Settings().busSkipsRelationReference = true;
    kernel.Pnp().AddDriverBinding({u"LUMOTEST\\BUS", u"lumobus", pnptest::BusDriverEntry});
    DeviceNode* bus = kernel.Pnp().AddRootDevice({u"LumoBus", {u"LUMOTEST\\BUS"}, {}, {}});
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(capture.Count("PNP_RELATION_NOT_REFERENCED"), 1u);
    // The PDO the bus still owns was not dereferenced away.
    EXPECT_EQ(bus->Children().size(), 1u);
    EXPECT_NE(pnptest::ChildPdo(), nullptr);
}

TEST_F(PnpCheckTest, BusThatDeletesASurpriseRemovedChildTooEarlyIsReported)
{
    pnptest::ResetTestDrivers();
    // A bus must keep the PDO of a surprise-removed child until REMOVE_DEVICE, because the
    // function device is still attached to it and has yet to be removed.
    pnptest::Settings().busDeletesChildAtSurpriseRemoval = true;
    kernel.Pnp().AddDriverBinding({u"LUMOTEST\\BUS", u"lumobus", pnptest::BusDriverEntry});
    kernel.Pnp().AddDriverBinding({u"LUMOTEST\\CHILD_01", u"lumofunc", pnptest::FunctionDriverEntry});
    DeviceNode* bus = kernel.Pnp().AddRootDevice({u"LumoBus", {u"LUMOTEST\\BUS"}, {}, {}});
    ASSERT_NE(bus, nullptr);
    pnptest::IrpLog().clear();

    kernel.Pnp().UnplugRootDevice(*bus);
    ASSERT_EQ(capture.Count("PNP_PDO_DELETED"), 1u);
    EXPECT_EQ(capture.Violations().front().caller, "\\Driver\\lumobus");
    // The function driver above the deleted PDO still gets its REMOVE_DEVICE.
    EXPECT_THAT(pnptest::IrpsSeenBy("func"), ElementsAre("SURPRISE_REMOVAL", "REMOVE_DEVICE", "Unload"));
}

}  // namespace
