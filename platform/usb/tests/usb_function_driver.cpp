// The test function driver. See usb_function_driver.h.
#include "usb_function_driver.h"

#include "kernel.h"

namespace usbtest {

// A minimal function driver that sits on top of a USB function's PDO and gets it configured, so
// that tests can send URBs through it. On start it lets the lower drivers go first, reads the
// descriptors, selects the configuration and keeps copies of the handle and the interface
// information in the device extension. Tests reach that extension through the PDO, look up pipes
// in it and send their URBs to its LowerDevice. Every PnP request is also logged in a list shared
// by all devices of the driver. Removal undoes the steps in reverse and ends by deleting the
// device object, and the extension with it.
#define USBTEST_TAG platform::MakeTag("Usbt")

DRIVER_ADD_DEVICE UsbTestAddDevice;
DRIVER_UNLOAD UsbTestUnload;
DRIVER_DISPATCH UsbTestDispatchPnp;
DRIVER_DISPATCH UsbTestDispatchPower;
IO_COMPLETION_ROUTINE UsbTestSignalCompletion;

static NTSTATUS UsbTestStartDevice(PFUNCTION_EXTENSION Extension);
static NTSTATUS UsbTestReadDescriptors(PFUNCTION_EXTENSION Extension);
static NTSTATUS UsbTestSelectConfiguration(PFUNCTION_EXTENSION Extension);
static VOID UsbTestUnconfigure(PFUNCTION_EXTENSION Extension);
static VOID UsbTestFreeResources(PFUNCTION_EXTENSION Extension);

// One list for the whole process, created on first use and returned by reference. Entries outlive
// the devices they name, so compare the PDO pointers but do not dereference them.
std::vector<std::pair<PDEVICE_OBJECT, UCHAR>>& PnpLog()
{
    static std::vector<std::pair<PDEVICE_OBJECT, UCHAR>> log;
    return log;
}

// Only PnP and power requests get a handler. URBs need none, since they are sent to LowerDevice
// and so enter the stack below this driver.
NTSTATUS
UsbTestFunctionDriverEntry(
    PDRIVER_OBJECT DriverObject,
    PUNICODE_STRING RegistryPath
    )
{
    UNREFERENCED_PARAMETER(RegistryPath);

    DriverObject->MajorFunction[IRP_MJ_PNP] = UsbTestDispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = UsbTestDispatchPower;
    DriverObject->DriverExtension->AddDevice = UsbTestAddDevice;
    DriverObject->DriverUnload = UsbTestUnload;
    return STATUS_SUCCESS;
}

// Nothing to release here: the allocations belong to the devices and are freed when each one is
// removed.
VOID
UsbTestUnload(
    PDRIVER_OBJECT DriverObject
    )
{
    UNREFERENCED_PARAMETER(DriverObject);
}

NTSTATUS
UsbTestAddDevice(
    PDRIVER_OBJECT DriverObject,
    PDEVICE_OBJECT PhysicalDeviceObject
    )
{
    NTSTATUS status;
    PDEVICE_OBJECT deviceObject;
    PFUNCTION_EXTENSION extension;

    status = IoCreateDevice(DriverObject,
                            sizeof(FUNCTION_EXTENSION),
                            NULL,
                            FILE_DEVICE_UNKNOWN,
                            FILE_DEVICE_SECURE_OPEN,
                            FALSE,
                            &deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    extension = (PFUNCTION_EXTENSION)deviceObject->DeviceExtension;
    RtlZeroMemory(extension, sizeof(FUNCTION_EXTENSION));
    extension->Self = deviceObject;
    extension->Pdo = PhysicalDeviceObject;
    // Stays pending until a start request has been handled, so a device that never started can be
    // told from one that failed to start.
    extension->StartStatus = STATUS_PENDING;
    // The returned device is the one directly below in the stack. All requests are passed to it,
    // and it is also what IoDetachDevice needs later.
    extension->LowerDevice = IoAttachDeviceToDeviceStack(deviceObject, PhysicalDeviceObject);
    if (extension->LowerDevice == NULL) {
        // Without an attachment no remove request would ever reach this device, so it has to be
        // deleted here.
        IoDeleteDevice(deviceObject);
        return STATUS_NO_SUCH_DEVICE;
    }

    // Asks for power IRPs to be delivered at PASSIVE_LEVEL.
    deviceObject->Flags |= DO_POWER_PAGABLE;
    // Has to be cleared by the driver for a device created in AddDevice, and comes last, when the
    // extension is ready for requests.
    deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Wakes the waiting dispatch routine and stops the completion there. The IRP then belongs to the
// dispatch routine again, which can read its status and must complete it a second time.
NTSTATUS
UsbTestSignalCompletion(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp,
    PVOID Context
    )
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);

    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and returns once the lower drivers are done with it. The caller owns the IRP
// afterwards and has to complete it.
static NTSTATUS
UsbTestForwardAndWait(
    PFUNCTION_EXTENSION Extension,
    PIRP Irp
    )
{
    KEVENT event;
    NTSTATUS status;

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    // The routine is wanted on success, error and cancel alike. If one were left out, an IRP
    // ending that way would be completed past this driver while it still uses it.
    IoSetCompletionRoutine(Irp, UsbTestSignalCompletion, &event, TRUE, TRUE, TRUE);
    status = IoCallDriver(Extension->LowerDevice, Irp);
    // The event lives on this stack, so the function may not return before it is signaled. Without
    // STATUS_PENDING the completion routine has already run inside IoCallDriver.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS
UsbTestDispatchPnp(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    PFUNCTION_EXTENSION extension = (PFUNCTION_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION irpStack = IoGetCurrentIrpStackLocation(Irp);
    PDEVICE_OBJECT lowerDevice;
    NTSTATUS status;

    // Logged before the request is handled, because a remove request frees the extension. The PDO
    // is recorded since that is the device the tests know.
    PnpLog().emplace_back(extension->Pdo, irpStack->MinorFunction);

    switch (irpStack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The bus driver must have started the device before the URBs in UsbTestStartDevice can be
        // sent.
        status = UsbTestForwardAndWait(extension, Irp);
        if (NT_SUCCESS(status)) {
            status = UsbTestStartDevice(extension);
        }
        // Kept for the tests, as the IRP is gone after completion.
        extension->StartStatus = status;
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;

    case IRP_MN_SURPRISE_REMOVAL:
        // Only noted here. Memory is kept until the remove request that follows.
        extension->SurpriseRemoved = TRUE;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(Irp);
        return IoCallDriver(extension->LowerDevice, Irp);

    case IRP_MN_REMOVE_DEVICE:
        // After a surprise removal there is no device left to deselect, so the URB is skipped.
        if (!extension->SurpriseRemoved) {
            UsbTestUnconfigure(extension);
        }
        UsbTestFreeResources(extension);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(Irp);
        // The order matters from here on. The request goes down while this device is still
        // attached, then the device is detached, and it is deleted last because the extension is
        // part of it.
        lowerDevice = extension->LowerDevice;
        status = IoCallDriver(lowerDevice, Irp);
        IoDetachDevice(lowerDevice);
        IoDeleteDevice(DeviceObject);
        return status;

    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        // A driver that agrees to one of these requests has to set success before it passes the
        // IRP on.
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(Irp);
        return IoCallDriver(extension->LowerDevice, Irp);

    // The status is left as it came, so that the lower drivers can see that nobody above handled
    // the request.
    default:
        IoSkipCurrentIrpStackLocation(Irp);
        return IoCallDriver(extension->LowerDevice, Irp);
    }
}

NTSTATUS
UsbTestDispatchPower(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    PFUNCTION_EXTENSION extension = (PFUNCTION_EXTENSION)DeviceObject->DeviceExtension;

    // Has to be called while the current stack location is still this driver's, so before the
    // skip. The driver keeps no power state of its own and leaves the refusal of URBs in D3 to the
    // stack below.
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(extension->LowerDevice, Irp);
}

// Sends one URB and waits for it. The return value is the IRP status, while the USBD status is
// left in the URB header for the caller. Because it waits, it must be called at PASSIVE_LEVEL, and
// in return the URB and its buffers may live on the caller's stack.
NTSTATUS
UsbTestSubmitUrbSync(
    PDEVICE_OBJECT LowerDevice,
    PURB Urb
    )
{
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    PIRP irp;
    PIO_STACK_LOCATION nextStack;
    NTSTATUS status;

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The I/O manager frees this IRP on completion, after filling ioStatus and signaling the
    // event, so the IRP must not be touched once it is sent. TRUE makes it an internal device
    // control request.
    irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB,
                                        LowerDevice,
                                        NULL,
                                        0,
                                        NULL,
                                        0,
                                        TRUE,
                                        &event,
                                        &ioStatus);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    nextStack = IoGetNextIrpStackLocation(irp);
    // The URB travels in the stack location and not in a buffer, which is why the buffer arguments
    // above are empty.
    nextStack->Parameters.Others.Argument1 = Urb;

    status = IoCallDriver(LowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        // Read from ioStatus, since the IRP may already be freed.
        status = ioStatus.Status;
    }
    return status;
}

// The descriptors come first because the selection parses the stored configuration descriptor.
// Whatever was allocated before a failure stays in the extension until the remove request frees
// it.
static NTSTATUS
UsbTestStartDevice(
    PFUNCTION_EXTENSION Extension
    )
{
    NTSTATUS status;

    status = UsbTestReadDescriptors(Extension);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return UsbTestSelectConfiguration(Extension);
}

// Reads the configuration descriptor twice: first the fixed header to learn wTotalLength, then the
// full set into a buffer of that size. The extension gets the buffer only when it is complete.
static NTSTATUS
UsbTestReadDescriptors(
    PFUNCTION_EXTENSION Extension
    )
{
    URB urb;
    USB_CONFIGURATION_DESCRIPTOR header;
    PUSB_CONFIGURATION_DESCRIPTOR configuration;
    NTSTATUS status;

    UsbBuildGetDescriptorRequest(&urb,
                                 (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_DEVICE_DESCRIPTOR_TYPE,
                                 0,
                                 0,
                                 &Extension->DeviceDescriptor,
                                 NULL,
                                 sizeof(USB_DEVICE_DESCRIPTOR),
                                 NULL);
    status = UsbTestSubmitUrbSync(Extension->LowerDevice, &urb);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    UsbBuildGetDescriptorRequest(&urb,
                                 (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 0,
                                 0,
                                 &header,
                                 NULL,
                                 sizeof(USB_CONFIGURATION_DESCRIPTOR),
                                 NULL);
    status = UsbTestSubmitUrbSync(Extension->LowerDevice, &urb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A total below the header's own 9 bytes, say 4, would give a buffer too small for the fields
    // read from it later.
    if (header.wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return STATUS_DEVICE_DATA_ERROR;
    }

    configuration = (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPoolNx, header.wTotalLength, USBTEST_TAG);
    if (configuration == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildGetDescriptorRequest(&urb,
                                 (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 0,
                                 0,
                                 configuration,
                                 NULL,
                                 header.wTotalLength,
                                 NULL);
    status = UsbTestSubmitUrbSync(Extension->LowerDevice, &urb);
    // A transfer may succeed and still be short. If 100 bytes were announced and 60 arrived, the
    // parser would run into 40 bytes that were never written.
    if (!NT_SUCCESS(status) || urb.UrbControlDescriptorRequest.TransferBufferLength != header.wTotalLength) {
        ExFreePoolWithTag(configuration, USBTEST_TAG);
        return NT_SUCCESS(status) ? STATUS_DEVICE_DATA_ERROR : status;
    }
    // From here the extension owns the buffer, and UsbTestFreeResources frees it.
    Extension->ConfigurationDescriptor = configuration;
    return STATUS_SUCCESS;
}

// Builds a list of the interfaces found, selects them all in one URB and copies the results out of
// it. Needs the configuration descriptor in the extension.
static NTSTATUS
UsbTestSelectConfiguration(
    PFUNCTION_EXTENSION Extension
    )
{
    // One entry more than the maximum, for the terminator.
    USBD_INTERFACE_LIST_ENTRY list[USBTEST_MAX_INTERFACES + 1];
    PUSB_CONFIGURATION_DESCRIPTOR configuration = Extension->ConfigurationDescriptor;
    PUSB_INTERFACE_DESCRIPTOR descriptor;
    PURB urb;
    NTSTATUS status;
    ULONG found = 0;
    LONG number;
    ULONG i;

    // Interface numbers of a function need not start at 0.
    for (number = 0; number < 256 && found < configuration->bNumInterfaces && found < USBTEST_MAX_INTERFACES;
         number++) {
        // Looks for alternate setting 0 of this number; -1 matches any class, subclass and
        // protocol. A function with interfaces 2 and 3 gets list entries 0 and 1.
        descriptor = USBD_ParseConfigurationDescriptorEx(configuration, configuration, number, 0, -1, -1, -1);
        if (descriptor != NULL) {
            list[found].InterfaceDescriptor = descriptor;
            list[found].Interface = NULL;
            found++;
        }
    }
    // The NULL descriptor marks the end of the list for USBD_CreateConfigurationRequestEx.
    list[found].InterfaceDescriptor = NULL;
    list[found].Interface = NULL;
    if (found == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    urb = USBD_CreateConfigurationRequestEx(configuration, list);
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = UsbTestSubmitUrbSync(Extension->LowerDevice, urb);
    if (NT_SUCCESS(status)) {
        // Stored before the copies are made, so that UsbTestUnconfigure can still deselect if one
        // of the allocations fails.
        Extension->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        for (i = 0; i < found; i++) {
            // list[i].Interface points into the URB, which is freed below, so the extension needs
            // its own copy. Length covers the pipe array behind the structure.
            Extension->Interfaces[i] = (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(
                NonPagedPoolNx, list[i].Interface->Length, USBTEST_TAG);
            if (Extension->Interfaces[i] == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            RtlCopyMemory(Extension->Interfaces[i], list[i].Interface, list[i].Interface->Length);
            // Raised only after the copy is filled. If the second allocation fails, the count
            // stays at 1, and FindPipe and UsbTestFreeResources touch entry 0 alone.
            Extension->InterfaceCount = i + 1;
        }
    }
    ExFreePool(urb);
    return status;
}

// Selecting a NULL configuration descriptor returns the device to the unconfigured state. Nothing
// is sent if no selection succeeded, and the result is ignored because the removal goes on either
// way.
static VOID
UsbTestUnconfigure(
    PFUNCTION_EXTENSION Extension
    )
{
    URB urb;

    if (Extension->ConfigurationHandle == NULL) {
        return;
    }
    UsbBuildSelectConfigurationRequest(&urb, (USHORT)sizeof(struct _URB_SELECT_CONFIGURATION), NULL);
    UsbTestSubmitUrbSync(Extension->LowerDevice, &urb);
    Extension->ConfigurationHandle = NULL;
}

// Also handles a start that stopped halfway, and a second call finds nothing to free. Pipe
// pointers from FindPipe end here.
static VOID
UsbTestFreeResources(
    PFUNCTION_EXTENSION Extension
    )
{
    ULONG i;

    for (i = 0; i < Extension->InterfaceCount; i++) {
        ExFreePoolWithTag(Extension->Interfaces[i], USBTEST_TAG);
        Extension->Interfaces[i] = NULL;
    }
    Extension->InterfaceCount = 0;
    if (Extension->ConfigurationDescriptor != NULL) {
        ExFreePoolWithTag(Extension->ConfigurationDescriptor, USBTEST_TAG);
        Extension->ConfigurationDescriptor = NULL;
    }
}

// Takes the device attached directly above the PDO to be this driver's and reads its extension.
// Returns NULL while nothing is attached, as before AddDevice or after removal.
PFUNCTION_EXTENSION
FunctionExtensionOf(
    PDEVICE_OBJECT pdo
    )
{
    if (pdo == NULL || pdo->AttachedDevice == NULL) {
        return NULL;
    }
    return (PFUNCTION_EXTENSION)pdo->AttachedDevice->DeviceExtension;
}

// The address includes the direction bit, so 0x81 and 0x01 are different endpoints. The first
// match is returned as a pointer into the extension's own copy, not as a new structure, and NULL
// means that no stored interface has the endpoint.
PUSBD_PIPE_INFORMATION
FindPipe(
    PFUNCTION_EXTENSION Extension,
    UCHAR EndpointAddress
    )
{
    ULONG i;
    ULONG p;

    for (i = 0; i < Extension->InterfaceCount; i++) {
        for (p = 0; p < Extension->Interfaces[i]->NumberOfPipes; p++) {
            if (Extension->Interfaces[i]->Pipes[p].EndpointAddress == EndpointAddress) {
                return &Extension->Interfaces[i]->Pipes[p];
            }
        }
    }
    return NULL;
}

}  // namespace usbtest
