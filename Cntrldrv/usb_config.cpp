// CUsbCommon's synchronous USB path: URBs sent down and waited for, the
// descriptors, the configuration and the alternate settings, the pipe table,
// reset pipe and the bus frame number. Everything here runs at PASSIVE_LEVEL
// on the caller's thread.
//
// Descriptors come from the device: every length in them is checked before
// it is used to size or walk anything.
#include "cntrldrv.h"

CUsbCommon*
CUsbCommon::Create(
    PDEVICE_OBJECT Pdo,
    PDEVICE_OBJECT LowerDevice,
    struct _DEVICE_STATE* DeviceState
    )
{
    CUsbCommon* engine;

    engine = static_cast<CUsbCommon*>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(CUsbCommon), TAG_ENGINE));
    if (engine == NULL) {
        return NULL;
    }
    engine->Pdo = Pdo;
    engine->LowerDevice = LowerDevice;
    engine->DeviceState = DeviceState;
    engine->Router.Initialize();
    KeInitializeSpinLock(&engine->FeedbackLock);
    KeInitializeMutex(&engine->StopMutex, 0);
    KeInitializeMutex(&engine->SettingsMutex, 0);
    KeInitializeSpinLock(&engine->RestartLock);
    KeInitializeEvent(&engine->RestartIdle, NotificationEvent, TRUE);
    return engine;
}

_IRQL_requires_(PASSIVE_LEVEL)
VOID
CUsbCommon::Destroy(
    CUsbCommon* Engine
    )
{
    PAGED_CODE();
    LARGE_INTEGER oneMillisecond;

    Engine->CloseStreamRestarts();
    Engine->StopStreaming();
    // Requests still out keep their pipes, the engine and the transfer
    // buffers in use until they are back.
    Engine->FreeKeptStreamsOnceReturned();
    if (Engine->SettingsLoaded) {
        Engine->SaveRegistry(&Engine->Settings, sizeof(Engine->Settings));
    }
    if (Engine->ConfigurationHandle != NULL) {
        // Let the device settle after the last stream before leaving the configuration.
        oneMillisecond.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &oneMillisecond);
        Engine->Unconfigure();
    }
    Engine->FreeConfiguration();
    Engine->FreePeriodFifos();
    Engine->Router.FreeLoopbackBuffers();
    if (Engine->RestartWorkItem != NULL) {
        IoFreeWorkItem(Engine->RestartWorkItem);
    }
    ExFreePoolWithTag(Engine, TAG_ENGINE);
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS
CUsbCommon::UsbSubmitUrbSync(
    PURB Urb
    )
{
    PAGED_CODE();
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    PIRP irp;
    PIO_STACK_LOCATION next;
    NTSTATUS status;

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, LowerDevice, NULL, 0, NULL, 0, TRUE, &event,
                                        &ioStatus);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Others.Argument1 = Urb;

    status = IoCallDriver(LowerDevice, irp);
    if (status == STATUS_PENDING) {
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL) == STATUS_TIMEOUT) {
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "STATUS_TIMEOUT A time-out occurred \n");
        }
        status = ioStatus.Status;
    }
    return status;
}

NTSTATUS
CUsbCommon::UsbGetDescriptor(
    ULONG Recipient,
    UCHAR DescriptorType,
    UCHAR Index,
    USHORT LanguageId,
    ULONG RetryCount,
    ULONG Length,
    PVOID* Buffer
    )
{
    USHORT function;
    PUCHAR buffer;
    PURB urb;
    NTSTATUS status = STATUS_DEVICE_DATA_ERROR;

    switch (Recipient) {
    case USB_RECIPIENT_DEVICE:
        function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        break;
    case USB_RECIPIENT_INTERFACE:
        function = URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE;
        break;
    case USB_RECIPIENT_ENDPOINT:
        function = URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // The answer's second byte is its type; a request carries at most 64 KB.
    if (Length < 2 || Length > MAXUSHORT) {
        return STATUS_INVALID_PARAMETER;
    }

    buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, Length, TAG_USB));
    urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), TAG_USB));
    if (buffer == NULL || urb == NULL) {
        if (buffer != NULL) {
            ExFreePoolWithTag(buffer, TAG_USB);
        }
        if (urb != NULL) {
            ExFreePoolWithTag(urb, TAG_USB);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    for (ULONG attempt = 0; attempt <= RetryCount; attempt++) {
        RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        RtlZeroMemory(buffer, Length);
        UsbBuildGetDescriptorRequest(urb, static_cast<USHORT>(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)),
                                     DescriptorType, Index, LanguageId, buffer, NULL, Length, NULL);
        urb->UrbHeader.Function = function;
        status = UsbSubmitUrbSync(urb);
        if (NT_SUCCESS(status) && urb->UrbControlDescriptorRequest.TransferBufferLength == Length &&
            buffer[1] == DescriptorType) {
            status = STATUS_SUCCESS;
            break;
        }
        status = STATUS_DEVICE_DATA_ERROR;
    }

    ExFreePoolWithTag(urb, TAG_USB);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, TAG_USB);
        return status;
    }
    *Buffer = buffer;
    return STATUS_SUCCESS;
}

// Reads the first four bytes of a string descriptor for its length, then the
// whole string. The strings are not kept.
static NTSTATUS
ReadStringDescriptor(
    CUsbCommon* Engine,
    UCHAR Index
    )
{
    PUCHAR header;
    PUCHAR text;
    ULONG length;
    NTSTATUS status;

    status = Engine->UsbGetDescriptor(USB_RECIPIENT_DEVICE, USB_STRING_DESCRIPTOR_TYPE, Index, 0,
                                      USB_DESCRIPTOR_RETRIES, 4, reinterpret_cast<PVOID*>(&header));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    length = header[0];
    ExFreePoolWithTag(header, TAG_USB);
    if (length < 4) {
        return STATUS_DEVICE_DATA_ERROR;
    }

    status = Engine->UsbGetDescriptor(USB_RECIPIENT_DEVICE, USB_STRING_DESCRIPTOR_TYPE, Index, 0,
                                      USB_DESCRIPTOR_RETRIES, length, reinterpret_cast<PVOID*>(&text));
    if (NT_SUCCESS(status)) {
        ExFreePoolWithTag(text, TAG_USB);
    }
    return status;
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS
CUsbCommon::UsbReadDescriptors()
{
    PAGED_CODE();
    PUSB_CONFIGURATION_DESCRIPTOR header;
    ULONG totalLength;
    NTSTATUS status;

    status = UsbGetDescriptor(USB_RECIPIENT_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, USB_DESCRIPTOR_RETRIES,
                              sizeof(USB_DEVICE_DESCRIPTOR), reinterpret_cast<PVOID*>(&DeviceDescriptor));
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = UsbGetDescriptor(USB_RECIPIENT_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, USB_DESCRIPTOR_RETRIES,
                              sizeof(USB_CONFIGURATION_DESCRIPTOR), reinterpret_cast<PVOID*>(&header));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    totalLength = header->wTotalLength;
    ExFreePoolWithTag(header, TAG_USB);
    if (totalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return STATUS_DEVICE_DATA_ERROR;
    }

    status = UsbGetDescriptor(USB_RECIPIENT_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, USB_DESCRIPTOR_RETRIES,
                              totalLength, reinterpret_cast<PVOID*>(&ConfigurationDescriptor));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The parser walks the descriptor up to its own wTotalLength: it must be
    // the length we hold.
    if (ConfigurationDescriptor->wTotalLength != totalLength) {
        return STATUS_DEVICE_DATA_ERROR;
    }

    status = ReadStringDescriptor(this, DeviceDescriptor->iManufacturer);
    if (NT_SUCCESS(status)) {
        status = ReadStringDescriptor(this, DeviceDescriptor->iProduct);
    }
    return status;
}

VOID
CUsbCommon::RebuildPipeTable()
{
    PipeCount = 0;
    for (ULONG i = 0; i < InterfaceCount; i++) {
        PUSBD_INTERFACE_INFORMATION record = Interfaces[i];
        ULONG capacity;
        ULONG pipes;

        if (record == NULL || record->Length < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) {
            continue;
        }
        capacity = (record->Length - FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) / sizeof(USBD_PIPE_INFORMATION);
        pipes = record->NumberOfPipes < capacity ? record->NumberOfPipes : capacity;
        for (ULONG p = 0; p < pipes && PipeCount < USB_MAX_PIPES; p++) {
            Pipes[PipeCount++] = &record->Pipes[p];
        }
    }
}

PUSBD_INTERFACE_INFORMATION
CUsbCommon::FindInterface(
    UCHAR InterfaceNumber
    )
{
    for (ULONG i = 0; i < InterfaceCount; i++) {
        if (Interfaces[i] != NULL && Interfaces[i]->InterfaceNumber == InterfaceNumber) {
            return Interfaces[i];
        }
    }
    return NULL;
}

// A copy of an interface information record, of the length it says it has.
static PUSBD_INTERFACE_INFORMATION
CopyInterfaceRecord(
    PUSBD_INTERFACE_INFORMATION Source
    )
{
    PUSBD_INTERFACE_INFORMATION copy;

    if (Source == NULL || Source->Length < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) {
        return NULL;
    }
    copy = static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPoolNx, Source->Length, TAG_USB));
    if (copy != NULL) {
        RtlCopyMemory(copy, Source, Source->Length);
    }
    return copy;
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS
CUsbCommon::UsbSelectConfiguration()
{
    PAGED_CODE();
    PUSBD_INTERFACE_LIST_ENTRY list;
    ULONG count;
    ULONG found = 0;
    PURB urb;
    NTSTATUS status;

    if (ConfigurationDescriptor == NULL || ConfigurationDescriptor->bNumInterfaces == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    count = ConfigurationDescriptor->bNumInterfaces;

    list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        ExAllocatePoolZero(NonPagedPoolNx, sizeof(USBD_INTERFACE_LIST_ENTRY) * (count + 1), TAG_USB));
    if (list == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Interface numbers need not be contiguous: look for each until as many
    // as the configuration declares were found.
    for (ULONG number = 0; number < 256 && found < count; number++) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
            ConfigurationDescriptor, ConfigurationDescriptor, static_cast<LONG>(number), 0, -1, -1, -1);
        if (descriptor != NULL) {
            list[found++].InterfaceDescriptor = descriptor;
        }
    }
    if (found < count) {
        ExFreePoolWithTag(list, TAG_USB);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    urb = USBD_CreateConfigurationRequestEx(ConfigurationDescriptor, list);
    if (urb == NULL) {
        ExFreePoolWithTag(list, TAG_USB);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    status = UsbSubmitUrbSync(urb);
    if (NT_SUCCESS(status)) {
        ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        Interfaces = static_cast<PUSBD_INTERFACE_INFORMATION*>(
            ExAllocatePoolZero(NonPagedPoolNx, sizeof(PUSBD_INTERFACE_INFORMATION) * count, TAG_USB));
        if (Interfaces == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            InterfaceCount = count;
            for (ULONG i = 0; i < count; i++) {
                Interfaces[i] = CopyInterfaceRecord(list[i].Interface);
                if (Interfaces[i] == NULL) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                    break;
                }
            }
            RebuildPipeTable();
        }
    }

    ExFreePool(urb);
    ExFreePoolWithTag(list, TAG_USB);
    return status;
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS
CUsbCommon::UsbSelectAlternateSetting(
    UCHAR InterfaceNumber,
    UCHAR AlternateSetting
    )
{
    PAGED_CODE();
    PUSB_INTERFACE_DESCRIPTOR descriptor;
    PUSBD_INTERFACE_INFORMATION record;
    ULONG slot;
    USHORT urbSize;
    USHORT recordLength;
    PURB urb;
    NTSTATUS status;

    if (ConfigurationHandle == NULL || ConfigurationDescriptor == NULL) {
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    descriptor = USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, InterfaceNumber,
                                                     AlternateSetting, -1, -1, -1);
    if (descriptor == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    for (slot = 0; slot < InterfaceCount; slot++) {
        if (Interfaces[slot] != NULL && Interfaces[slot]->InterfaceNumber == InterfaceNumber) {
            break;
        }
    }
    if (slot == InterfaceCount) {
        // A setting of an interface the configuration did not select.
        return STATUS_INVALID_PARAMETER;
    }

    urbSize = GET_SELECT_INTERFACE_REQUEST_SIZE(descriptor->bNumEndpoints);
    recordLength = GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints);
    urb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPoolNx, urbSize, TAG_USB));
    record = static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolZero(NonPagedPoolNx, recordLength, TAG_USB));
    if (urb == NULL || record == NULL) {
        if (urb != NULL) {
            ExFreePoolWithTag(urb, TAG_USB);
        }
        if (record != NULL) {
            ExFreePoolWithTag(record, TAG_USB);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    UsbBuildSelectInterfaceRequest(urb, urbSize, ConfigurationHandle, InterfaceNumber, AlternateSetting);
    status = UsbSubmitUrbSync(urb);
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(record, &urb->UrbSelectInterface.Interface, recordLength);
        record->Length = recordLength;
    } else {
        // The interface has no pipes we could use now.
        record->Length = recordLength;
        record->InterfaceNumber = InterfaceNumber;
        record->AlternateSetting = AlternateSetting;
    }

    ExFreePoolWithTag(Interfaces[slot], TAG_USB);
    Interfaces[slot] = record;
    RebuildPipeTable();
    ExFreePoolWithTag(urb, TAG_USB);
    return status;
}

// An interface the configuration has must be selected: a start that went on
// without it would stream one direction only and still report success.
// One the configuration lacks is left out.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS
CUsbCommon::SelectStreamingInterfaces()
{
    PAGED_CODE();
    static const UCHAR order[] = {USB_STREAMING_INTERFACE_FIRST, USB_STREAMING_INTERFACE_SECOND};
    NTSTATUS status;

    for (UCHAR interfaceNumber : order) {
        if (FindInterface(interfaceNumber) == NULL) {
            continue;
        }
        status = UsbSelectAlternateSetting(interfaceNumber, 1);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        InterfacesSelected = TRUE;
    }
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL)
VOID
CUsbCommon::DeselectStreamingInterfaces()
{
    PAGED_CODE();
    if (NT_SUCCESS(UsbSelectAlternateSetting(USB_STREAMING_INTERFACE_FIRST, 0))) {
        UsbSelectAlternateSetting(USB_STREAMING_INTERFACE_SECOND, 0);
    }
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS
CUsbCommon::UsbResetPipe(
    PUSBD_PIPE_INFORMATION Pipe
    )
{
    PAGED_CODE();
    PURB urb;
    NTSTATUS status;

    if (Pipe == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    urb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(struct _URB_PIPE_REQUEST), TAG_USB));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_RESET_PIPE;
    urb->UrbPipeRequest.PipeHandle = Pipe->PipeHandle;
    status = UsbSubmitUrbSync(urb);
    ExFreePoolWithTag(urb, TAG_USB);
    return status;
}

NTSTATUS
CUsbCommon::UsbGetCurrentFrameNumber(
    PULONG FrameNumber
    )
{
    PURB urb;
    NTSTATUS status;

    // A synchronous request waits: not above PASSIVE_LEVEL.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    urb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER), TAG_USB));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    urb->UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    urb->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    status = UsbSubmitUrbSync(urb);
    if (NT_SUCCESS(status)) {
        *FrameNumber = urb->UrbGetCurrentFrameNumber.FrameNumber;
    }
    ExFreePoolWithTag(urb, TAG_USB);
    return status;
}

VOID
CUsbCommon::Unconfigure()
{
    // A select-configuration request without a configuration: the header only.
    const USHORT size = static_cast<USHORT>(FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface));
    PURB urb;

    urb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPoolNx, size, TAG_USB));
    if (urb != NULL) {
        UsbBuildSelectConfigurationRequest(urb, size, NULL);
        UsbSubmitUrbSync(urb);
        ExFreePoolWithTag(urb, TAG_USB);
    }
    ConfigurationHandle = NULL;
}

VOID
CUsbCommon::FreeConfiguration()
{
    PipeCount = 0;
    if (Interfaces != NULL) {
        for (ULONG i = 0; i < InterfaceCount; i++) {
            if (Interfaces[i] != NULL) {
                ExFreePoolWithTag(Interfaces[i], TAG_USB);
            }
        }
        ExFreePoolWithTag(Interfaces, TAG_USB);
        Interfaces = NULL;
    }
    InterfaceCount = 0;
    if (ConfigurationDescriptor != NULL) {
        ExFreePoolWithTag(ConfigurationDescriptor, TAG_USB);
        ConfigurationDescriptor = NULL;
    }
    if (DeviceDescriptor != NULL) {
        ExFreePoolWithTag(DeviceDescriptor, TAG_USB);
        DeviceDescriptor = NULL;
    }
}
