// The stand-in WaveRT driver on the child. See child_test_driver.h.
#include "child_test_driver.h"

#include "audio_format.h"
#include "filter_test_driver.h"

namespace cntrltest {

namespace {

constexpr ULONG kStreamTag = MAKEFOURCC('t', 'W', 'v', 'R');

// The extension holds the device record, which lives from AddDevice to REMOVE.
struct ChildTestExtension {
    ChildTestDevice* device;
};

ChildTestDevice* DeviceOf(PDEVICE_OBJECT deviceObject)
{
    return static_cast<ChildTestExtension*>(deviceObject->DeviceExtension)->device;
}

// A synchronous IRP_MN_QUERY_INTERFACE to the top of the driver's own stack;
// the framework layers above the PDO pass it down.
NTSTATUS QueryChildInterface(ChildTestDevice* device)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device->self);
    KEVENT done;
    IO_STATUS_BLOCK ioStatus{};
    NTSTATUS status;

    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &ioStatus);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &GUID_CNTRL_INTERFACE;
    stack->Parameters.QueryInterface.Size = sizeof(CNTRL_CHILD_INTERFACE);
    stack->Parameters.QueryInterface.Version = CNTRL_CHILD_INTERFACE_VERSION;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&device->childInterface);
    stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;

    status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    ObDereferenceObject(top);
    // The word the USB driver leaves unwritten.
    device->childInterface.Reserved = 0;
    return status;
}

VOID PeriodCallback(PVOID Reserved, PVOID CallbackContext, ULONG Frames)
{
    auto* device = static_cast<ChildTestDevice*>(CallbackContext);

    // Lock order: the USB driver's playback lock (held), then the stream's.
    KeAcquireSpinLockAtDpcLevel(&device->streamLock);
    device->periodFrames.push_back(Frames);
    device->callbackIrqls.push_back(KeGetCurrentIrql());
    device->TopUpRender();
    KeReleaseSpinLockFromDpcLevel(&device->streamLock);
}

bool AllocateStream(ChildTestStream& stream)
{
    const size_t bytes = size_t{kChildFifoFrames} * kChildStreamChannels * sizeof(LONG);
    stream.storage = static_cast<PLONG>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kStreamTag));
    if (stream.storage == nullptr) {
        return false;
    }
    return FifoInit(&stream.fifo, kChildStreamChannels * sizeof(LONG), kChildFifoFrames, stream.storage,
                    kChildStreamChannels, sizeof(LONG), 1) == 0;
}

void FreeStream(ChildTestStream& stream)
{
    if (stream.storage != nullptr) {
        ExFreePoolWithTag(stream.storage, kStreamTag);
        stream.storage = nullptr;
    }
}

NTSTATUS ChildDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return lumotest::PassDown(DeviceOf(DeviceObject)->lower, Irp);
}

NTSTATUS ChildDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ChildTestDevice* device = DeviceOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = lumotest::ForwardAndWait(device->lower, Irp);
        if (NT_SUCCESS(status)) {
            // The outcome does not fail the start: without the interface the
            // streams simply move nothing.
            device->queryStatus = QueryChildInterface(device);
        }
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    case IRP_MN_REMOVE_DEVICE:
        device->StopStreams();
        device->UnregisterStreams();
        FreeStream(device->render);
        FreeStream(device->capture);
        status = lumotest::PassDownRemove(DeviceObject, device->lower, Irp);
        delete device;
        return status;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        return lumotest::SucceedAndPassDown(device->lower, Irp);
    default:
        return lumotest::PassDown(device->lower, Irp);
    }
}

NTSTATUS ChildDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return lumotest::PassDownPower(DeviceOf(DeviceObject)->lower, Irp);
}

NTSTATUS ChildAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT deviceObject;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(ChildTestExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* device = new ChildTestDevice;
    device->self = deviceObject;
    device->pdo = PhysicalDeviceObject;
    KeInitializeSpinLock(&device->streamLock);
    device->lower = IoAttachDeviceToDeviceStack(deviceObject, PhysicalDeviceObject);
    if (device->lower == nullptr || !AllocateStream(device->render) || !AllocateStream(device->capture)) {
        if (device->lower != nullptr) {
            IoDetachDevice(device->lower);
        }
        FreeStream(device->render);
        FreeStream(device->capture);
        delete device;
        IoDeleteDevice(deviceObject);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    static_cast<ChildTestExtension*>(deviceObject->DeviceExtension)->device = device;
    lumotest::FinishAddDevice(deviceObject);
    return STATUS_SUCCESS;
}

VOID ChildUnload(PDRIVER_OBJECT DriverObject) {}

}  // namespace

LONG ChildRenderSample(ULONGLONG frame, ULONG channel)
{
    return static_cast<LONG>(static_cast<ULONG>(sim::CountingSample(frame, channel)) << 8);
}

void ChildTestDevice::Send(ULONG message, CHILD_MSG_PARAMS& params)
{
    if (childInterface.MessageDisPatch != nullptr) {
        childInterface.MessageDisPatch(childInterface.DispatchContext, message, &params);
    }
}

void ChildTestDevice::TopUpRender()
{
    LONG frame[kChildStreamChannels];
    while (FifoWriteAvailable(&render.fifo) > 0) {
        for (ULONG c = 0; c < kChildStreamChannels; c++) {
            frame[c] = ChildRenderSample(renderFrame, c);
        }
        FifoWrite(&render.fifo, frame, 1);
        renderFrame++;
    }
}

void ChildTestDevice::RegisterStreams(ULONG framesPerPeriod)
{
    TopUpRender();
    for (ULONG direction : {CLIENT_DIRECTION_OUTPUT, CLIENT_DIRECTION_INPUT}) {
        CHILD_MSG_PARAMS params{};
        params.Word0 = direction;
        params.Word12 = kChildStreamChannels;
        params.Quad16 = reinterpret_cast<ULONG_PTR>(direction == CLIENT_DIRECTION_OUTPUT ? &render.fifo : &capture.fifo);
        params.Quad24 = kChildStreamChannels;
        Send(CHILD_MSG_REGISTER_FIFO, params);
    }
    CHILD_MSG_PARAMS params{};
    params.Word0 = CLIENT_DIRECTION_OUTPUT;
    params.Word4 = framesPerPeriod;
    params.Quad24 = reinterpret_cast<ULONG_PTR>(&PeriodCallback);
    params.Quad32 = reinterpret_cast<ULONG_PTR>(this);
    Send(CHILD_MSG_REGISTER_PERIOD_CALLBACK, params);
    registered = true;
}

void ChildTestDevice::UnregisterStreams()
{
    if (!registered) {
        return;
    }
    for (ULONG direction : {CLIENT_DIRECTION_OUTPUT, CLIENT_DIRECTION_INPUT}) {
        CHILD_MSG_PARAMS params{};
        params.Word0 = direction;
        params.Word12 = kChildStreamChannels;
        Send(CHILD_MSG_REGISTER_FIFO, params);
    }
    CHILD_MSG_PARAMS params{};
    params.Word0 = CLIENT_DIRECTION_OUTPUT;
    Send(CHILD_MSG_REGISTER_PERIOD_CALLBACK, params);
    registered = false;
}

void ChildTestDevice::StartStreams()
{
    for (ULONG direction : {CLIENT_DIRECTION_OUTPUT, CLIENT_DIRECTION_INPUT}) {
        CHILD_MSG_PARAMS params{};
        params.Word0 = direction;
        params.Word12 = kChildStreamChannels;
        Send(CHILD_MSG_START_CHANNELS, params);
    }
    running = true;
}

void ChildTestDevice::StopStreams()
{
    if (!running) {
        return;
    }
    for (ULONG direction : {CLIENT_DIRECTION_OUTPUT, CLIENT_DIRECTION_INPUT}) {
        CHILD_MSG_PARAMS params{};
        params.Word0 = direction;
        params.Word12 = kChildStreamChannels;
        Send(CHILD_MSG_STOP_CHANNELS, params);
    }
    running = false;
}

ChildTestDevice* ChildTestDeviceOf(PDEVICE_OBJECT device)
{
    return device != nullptr ? DeviceOf(device) : nullptr;
}

NTSTATUS ChildTestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    for (auto& dispatch : DriverObject->MajorFunction) {
        dispatch = ChildDispatch;
    }
    DriverObject->MajorFunction[IRP_MJ_PNP] = ChildDispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = ChildDispatchPower;
    DriverObject->DriverExtension->AddDevice = ChildAddDevice;
    DriverObject->DriverUnload = ChildUnload;
    return STATUS_SUCCESS;
}

}  // namespace cntrltest
