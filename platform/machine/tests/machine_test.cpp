// The machine: bindings, root devices, power, and a teardown that takes the
// device tree down children first and checks each driver for leaks.
#include "machine.h"

#include "../../kernel/tests/pnp_test_drivers.h"
#include "io_manager.h"
#include "verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using platform::Machine;
using platform::MachineOptions;
using ::testing::ElementsAre;

MachineOptions TestBusMachine()
{
    MachineOptions options;
    options.drivers = {
        {u"LUMOTEST\\BUS", u"lumobus", pnptest::BusDriverEntry},
        {u"LUMOTEST\\CHILD_01", u"lumofunc", pnptest::FunctionDriverEntry},
    };
    return options;
}

TEST(MachineTest, TeardownRemovesTheTreeChildrenFirstAndUnloadsDrivers)
{
    pnptest::ResetTestDrivers();
    {
        Machine machine(TestBusMachine());
        ASSERT_NE(machine.AddRootDevice({u"LumoBus", {u"LUMOTEST\\BUS"}, {}, {}}), nullptr);
        // The two bound here, the root bus's own and the USB hub.
        ASSERT_EQ(machine.GetKernel().Io().LoadedDrivers().size(), 4u);
        pnptest::IrpLog().clear();
    }
    EXPECT_THAT(pnptest::IrpLog(),
                ElementsAre("func SURPRISE_REMOVAL", "child SURPRISE_REMOVAL", "bus SURPRISE_REMOVAL",
                            "func REMOVE_DEVICE", "child REMOVE_DEVICE", "bus REMOVE_DEVICE", "bus Unload",
                            "func Unload"));
}

TEST(MachineTest, SleepAndResumeReachTheStacks)
{
    pnptest::ResetTestDrivers();
    Machine machine(TestBusMachine());
    ASSERT_NE(machine.AddRootDevice({u"LumoBus", {u"LUMOTEST\\BUS"}, {}, {}}), nullptr);
    pnptest::IrpLog().clear();
    ASSERT_EQ(machine.Sleep(), STATUS_SUCCESS);
    ASSERT_EQ(machine.Resume(), STATUS_SUCCESS);
    EXPECT_THAT(pnptest::IrpsSeenBy("func"),
                ElementsAre("QUERY_POWER S3", "SET_POWER S3", "SET_POWER D3", "SET_POWER S0", "SET_POWER D0"));
}

// A driver that keeps a pool block for ever.
constexpr ULONG kLeakTag = MAKEFOURCC('L', 'e', 'a', 'k');
PVOID g_leaked;

NTSTATUS LeakyAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(PhysicalDeviceObject);
    g_leaked = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kLeakTag);
    return STATUS_NO_SUCH_DEVICE;
}

NTSTATUS LeakyDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    DriverObject->DriverExtension->AddDevice = LeakyAddDevice;
    return STATUS_SUCCESS;
}

TEST(MachineTest, DriverUnloadedByThePnpManagerIsCheckedForLeaks)
{
    platform::ViolationCapture capture;
    Machine machine;
    machine.AddDriverBinding({u"LUMOTEST\\LEAKY", u"leaky", LeakyDriverEntry});
    platform::DeviceNode* node = machine.AddRootDevice({u"Leaky", {u"LUMOTEST\\LEAKY"}, {}, {}});
    ASSERT_NE(node, nullptr);
    // AddDevice failed: the device has no stack, and its driver no device left.
    EXPECT_EQ(node->State(), platform::DeviceNodeState::Failed);
    EXPECT_EQ(node->ProblemStatus(), STATUS_NO_SUCH_DEVICE);
    ASSERT_EQ(capture.Count("DRIVER_UNLOADED_WITHOUT_FREEING_POOL"), 1u);
    EXPECT_EQ(capture.Violations().front().caller, "\\Driver\\leaky");
    ExFreePoolWithTag(g_leaked, kLeakTag);
}

TEST(MachineTest, ARestartedMachineKeepsTheDriverKey)
{
    pnptest::ResetTestDrivers();
    MachineOptions options;
    options.drivers = {
        {u"LUMOTEST\\FUNC", u"lumofunc", pnptest::FunctionDriverEntry, pnptest::GUID_DEVINTERFACE_LUMOTEST}};
    auto driverKey = [](Machine& machine) {
        platform::DeviceNode* node = machine.AddRootDevice({u"LumoFunc", {u"LUMOTEST\\FUNC"}, {}, {}});
        WCHAR name[128] = {};
        ULONG length = 0;
        EXPECT_EQ(IoGetDeviceProperty(node->Pdo(), DevicePropertyDriverKeyName, sizeof(name), name, &length),
                  STATUS_SUCCESS);
        return std::u16string(name);
    };

    std::shared_ptr<platform::RegistryHive> hive;
    std::u16string first;
    {
        Machine machine(options);
        first = driverKey(machine);
        hive = machine.Hive();
    }
    options.registryHive = hive;
    Machine restarted(options);
    EXPECT_EQ(driverKey(restarted), first);
}

}  // namespace
