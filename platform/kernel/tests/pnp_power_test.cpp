// The power manager: system sleep and resume through device stacks, the
// device power IRPs the function driver requests, and the Po* routines.
#include "pnp_test_drivers.h"

#include "pnp.h"
#include "power.h"
#include "verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using platform::DeviceNode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

size_t IndexOf(const std::string& entry)
{
    const auto& log = pnptest::IrpLog();
    return static_cast<size_t>(std::find(log.begin(), log.end(), entry) - log.begin());
}

class PowerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pnptest::ResetTestDrivers();
        kernel.Pnp().AddDriverBinding({u"LUMOTEST\\FUNC", u"lumofunc", pnptest::FunctionDriverEntry});
        kernel.Pnp().AddDriverBinding({u"LUMOTEST\\BUS", u"lumobus", pnptest::BusDriverEntry});
        kernel.Pnp().AddDriverBinding({u"LUMOTEST\\CHILD_01", u"lumofunc", pnptest::FunctionDriverEntry});
    }

    // The function driver straight on a root device.
    DeviceNode* AddFunction()
    {
        DeviceNode* node = kernel.Pnp().AddRootDevice({u"LumoFunc", {u"LUMOTEST\\FUNC"}, {}, {}});
        pnptest::IrpLog().clear();
        return node;
    }

    platform::PowerManager& Power() { return kernel.Pnp().Power(); }

    platform::ViolationCapture capture;
    platform::Kernel kernel;
};

TEST_F(PowerTest, SleepAndResumeTurnSystemIrpsIntoDeviceIrps)
{
    DeviceNode* node = AddFunction();
    ASSERT_NE(node, nullptr);
    PDEVICE_OBJECT function = pnptest::FunctionDevice();

    ASSERT_EQ(Power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(Power().SystemState(), PowerSystemSleeping3);
    // The device IRP is requested from a completion routine and still reaches
    // the driver at PASSIVE_LEVEL (the log would say otherwise).
    EXPECT_THAT(pnptest::IrpsSeenBy("func"), ElementsAre("QUERY_POWER S3", "SET_POWER S3", "SET_POWER D3"));
    EXPECT_EQ(Power().DeviceState(function), PowerDeviceD3);
    EXPECT_EQ(Power().DeviceState(node->Pdo()), PowerDeviceD3);

    pnptest::IrpLog().clear();
    ASSERT_EQ(Power().Resume(), STATUS_SUCCESS);
    EXPECT_EQ(Power().SystemState(), PowerSystemWorking);
    EXPECT_THAT(pnptest::IrpsSeenBy("func"), ElementsAre("SET_POWER S0", "SET_POWER D0"));
    EXPECT_EQ(Power().DeviceState(function), PowerDeviceD0);
    EXPECT_EQ(Power().DeviceState(node->Pdo()), PowerDeviceD0);
    EXPECT_EQ(Power().PendingRequests(), 0u);
    EXPECT_THAT(capture.Violations(), IsEmpty());
}

TEST_F(PowerTest, SleepGoesChildrenFirstAndResumeParentsFirst)
{
    DeviceNode* bus = kernel.Pnp().AddRootDevice({u"LumoBus", {u"LUMOTEST\\BUS"}, {}, {}});
    ASSERT_NE(bus, nullptr);
    pnptest::IrpLog().clear();

    ASSERT_EQ(Power().Sleep(), STATUS_SUCCESS);
    EXPECT_LT(IndexOf("func QUERY_POWER S3"), IndexOf("bus QUERY_POWER S3"));
    EXPECT_LT(IndexOf("bus QUERY_POWER S3"), IndexOf("func SET_POWER S3"));
    EXPECT_LT(IndexOf("func SET_POWER D3"), IndexOf("bus SET_POWER S3"));
    // The function driver's device IRP travels its whole stack.
    EXPECT_LT(IndexOf("func SET_POWER D3"), IndexOf("child SET_POWER D3"));

    pnptest::IrpLog().clear();
    ASSERT_EQ(Power().Resume(), STATUS_SUCCESS);
    EXPECT_LT(IndexOf("bus SET_POWER S0"), IndexOf("func SET_POWER S0"));
    EXPECT_LT(IndexOf("func SET_POWER S0"), IndexOf("func SET_POWER D0"));
    EXPECT_LT(IndexOf("func SET_POWER D0"), IndexOf("child SET_POWER D0"));
    EXPECT_LT(IndexOf("child SET_POWER D0"), pnptest::IrpLog().size());
    EXPECT_THAT(capture.Violations(), IsEmpty());
}

TEST_F(PowerTest, VetoedQueryKeepsTheMachineAwake)
{
    ASSERT_NE(AddFunction(), nullptr);
    pnptest::Settings().funcQueryPowerStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(Power().Sleep(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Power().SystemState(), PowerSystemWorking);
    // The stack that was asked hears that the machine stays in S0.
    EXPECT_THAT(pnptest::IrpsSeenBy("func"), ElementsAre("QUERY_POWER S3", "SET_POWER S0", "SET_POWER D0"));
    EXPECT_EQ(Power().Resume(), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(PowerTest, MissingStartNextPowerIrpIsReported)
{
    ASSERT_NE(AddFunction(), nullptr);
    pnptest::Settings().funcSkipsStartNextPowerIrp = true;
    ASSERT_EQ(Power().Sleep(), STATUS_SUCCESS);
    ASSERT_GE(capture.Count("PO_START_NEXT_POWER_IRP_NOT_CALLED"), 1u);
    for (const auto& violation : capture.Violations()) {
        EXPECT_EQ(violation.rule, "PO_START_NEXT_POWER_IRP_NOT_CALLED");
        EXPECT_EQ(violation.caller, "\\Driver\\lumofunc");
    }
}

struct Requested {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    UCHAR minor = 0xFF;
    NTSTATUS status = STATUS_PENDING;
};

VOID RecordPowerCompletion(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                           PIO_STATUS_BLOCK IoStatus)
{
    auto requested = static_cast<Requested*>(Context);
    ++requested->calls;
    requested->device = DeviceObject;
    requested->minor = MinorFunction;
    requested->status = IoStatus->Status;
}

TEST_F(PowerTest, WaitWakeReachesTheBusWhichDoesNotSupportIt)
{
    ASSERT_NE(AddFunction(), nullptr);
    PDEVICE_OBJECT function = pnptest::FunctionDevice();
    Requested requested;
    PIRP irp = nullptr;
    POWER_STATE wakeFrom;
    wakeFrom.SystemState = PowerSystemSleeping3;
    EXPECT_EQ(PoRequestPowerIrp(function, IRP_MN_WAIT_WAKE, wakeFrom, RecordPowerCompletion, &requested, &irp),
              STATUS_PENDING);
    EXPECT_NE(irp, nullptr);
    EXPECT_EQ(requested.calls, 1);
    EXPECT_EQ(requested.device, function);
    EXPECT_EQ(requested.minor, IRP_MN_WAIT_WAKE);
    EXPECT_EQ(requested.status, STATUS_NOT_SUPPORTED);
    EXPECT_THAT(pnptest::IrpsSeenBy("func"), ElementsAre("WAIT_WAKE"));
    EXPECT_EQ(Power().PendingRequests(), 0u);

    POWER_STATE any{};
    EXPECT_EQ(PoRequestPowerIrp(function, IRP_MN_POWER_SEQUENCE, any, nullptr, nullptr, nullptr),
              STATUS_INVALID_PARAMETER_2);
}

// A driver that keeps every device SET_POWER it gets until the test completes it.
PIRP g_heldIrp;

NTSTATUS HolderPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(DeviceObject->DeviceExtension);
    const bool remove = IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_REMOVE_DEVICE;
    if (remove) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(lower, Irp);
    if (remove) {
        IoDetachDevice(lower);
        IoDeleteDevice(DeviceObject);
    }
    return status;
}

NTSTATUS HolderPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PoStartNextPowerIrp(Irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        IoMarkIrpPending(Irp);
        g_heldIrp = Irp;
        return STATUS_PENDING;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(lower, Irp);
}

NTSTATUS HolderAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(DriverObject, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (NT_SUCCESS(status)) {
        *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension) =
            IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return status;
}

NTSTATUS HolderDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    DriverObject->MajorFunction[IRP_MJ_PNP] = HolderPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = HolderPower;
    DriverObject->DriverExtension->AddDevice = HolderAddDevice;
    return STATUS_SUCCESS;
}

TEST_F(PowerTest, SleepThatLeavesARequestedDeviceIrpPendingIsReported)
{
    g_heldIrp = nullptr;
    kernel.Pnp().AddDriverBinding({u"LUMOTEST\\HOLDER", u"holder", HolderDriverEntry});
    DeviceNode* node = kernel.Pnp().AddRootDevice({u"Holder", {u"LUMOTEST\\HOLDER"}, {}, {}});
    ASSERT_NE(node, nullptr);

    Requested requested;
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    ASSERT_EQ(PoRequestPowerIrp(node->Pdo(), IRP_MN_SET_POWER, d3, RecordPowerCompletion, &requested, nullptr),
              STATUS_PENDING);
    ASSERT_NE(g_heldIrp, nullptr);
    EXPECT_EQ(Power().PendingRequests(), 1u);

    ASSERT_EQ(Power().Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(capture.Count("PO_POWER_IRP_NOT_COMPLETED"), 1u);

    g_heldIrp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(g_heldIrp, IO_NO_INCREMENT);
    EXPECT_EQ(requested.calls, 1);
    EXPECT_EQ(requested.device, node->Pdo());
    EXPECT_EQ(requested.status, STATUS_SUCCESS);
    EXPECT_EQ(Power().PendingRequests(), 0u);
    EXPECT_EQ(Power().Resume(), STATUS_SUCCESS);
}

NTSTATUS SignalEvent(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(PowerTest, PowerSequenceSentWithPoCallDriverIsAnswered)
{
    ASSERT_NE(AddFunction(), nullptr);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pnptest::FunctionDevice());
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    POWER_SEQUENCE sequence{};
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    RtlZeroMemory(stack, sizeof(*stack));
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = IRP_MN_POWER_SEQUENCE;
    stack->Parameters.PowerSequence.PowerSequence = &sequence;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);

    PoCallDriver(top, irp);
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_THAT(pnptest::IrpsSeenBy("func"), ElementsAre("POWER_SEQUENCE"));
    IoFreeIrp(irp);
    ObDereferenceObject(top);
}

TEST_F(PowerTest, PoSetPowerStateReturnsThePreviousState)
{
    ASSERT_NE(AddFunction(), nullptr);
    PDEVICE_OBJECT function = pnptest::FunctionDevice();
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    EXPECT_EQ(PoSetPowerState(function, DevicePowerState, d2).DeviceState, PowerDeviceD0);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    EXPECT_EQ(PoSetPowerState(function, DevicePowerState, d0).DeviceState, PowerDeviceD2);
    EXPECT_EQ(Power().DeviceState(function), PowerDeviceD0);
}

}  // namespace
