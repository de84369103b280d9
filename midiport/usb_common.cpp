// UsbCommon: identity, configuration, synchronous requests, power and teardown.
// Input lives in usb_input.cpp, output in usb_output.cpp.
#include "usb_common.h"

#include <usbioctl.h>

static const WCHAR DefaultDeviceName[] = u"Zov MIDI";

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
UsbCommon::Create(
    UsbCommon** Object
    )
{
    UsbCommon* object = new (NonPagedPoolNx, TAG_USB_OBJECT) UsbCommon(NULL);

    PAGED_CODE();

    *Object = NULL;
    if (object == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeInitializeSpinLock(&object->m_PortLock);
    KeInitializeSpinLock(&object->m_InLock);
    KeInitializeMutex(&object->m_StateMutex, 0);
    PacketQueueInitialize(&object->m_OutputQueue, USB_MIDI_QUEUE_LIMIT);
    KeInitializeDpc(&object->m_PumpDpc, PumpDpc, object);
    KeInitializeTimer(&object->m_PumpTimer);
    object->NonDelegatingAddRef();
    *Object = object;
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
STDMETHODIMP
UsbCommon::NonDelegatingQueryInterface(
    REFIID InterfaceId,
    PVOID* Interface
    )
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IUsbCommon)) {
        *Interface = static_cast<PUSBCOMMON>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IAdapterPowerManagement)) {
        *Interface = static_cast<PADAPTERPOWERMANAGEMENT>(this);
    } else {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP
UsbCommon::Init(
    PDEVICE_OBJECT DeviceObject,
    PDEVICE_OBJECT PhysicalDeviceObject
    )
{
    NTSTATUS status;

    PAGED_CODE();

    m_DeviceObject = DeviceObject;
    m_PhysicalDeviceObject = PhysicalDeviceObject;
    m_TargetDevice = PhysicalDeviceObject;
    m_PortCount = 1;
    m_ModelClass = 0;
    RtlCopyMemory(m_DeviceName, DefaultDeviceName, sizeof(DefaultDeviceName));
    m_PowerState = PowerDeviceD0;

    status = ReadDescriptors();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = MatchSupportedDevice();
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(m_DeviceDescriptor, TAG_USB_DESCRIPTOR);
        m_DeviceDescriptor = NULL;
        return status;
    }
    status = SelectConfiguration();

    // Without the contexts the device is configured but moves no MIDI; that
    // does not fail the start.
    if (m_OutPipe != NULL) {
        BuildContext(USB_MIDI_OUT_REQUESTS, m_OutTransferSize, &m_Out);
    }
    if (m_InPipe != NULL) {
        BuildContext(USB_MIDI_IN_REQUESTS, m_InTransferSize, &m_In);
    }
    return status;
}

//
// Synchronous requests.
//

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
UsbCommon::SubmitUrbSync(
    PURB Urb
    )
{
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    PIRP irp;
    NTSTATUS status;

    PAGED_CODE();

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, m_TargetDevice, NULL, 0, NULL, 0, TRUE,
                                        &event, &ioStatus);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Urb;

    status = IoCallDriver(m_TargetDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    // A stall is reported in the URB's own terms.
    if (Urb->UrbHeader.Status == USBD_STATUS_STALL_PID) {
        return static_cast<NTSTATUS>(USBD_STATUS_STALL_PID);
    }
    return status;
}

// The descriptor request retried a few times: an answer counts only when it
// is as long as asked and of the type asked for.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
UsbCommon::GetDescriptor(
    UCHAR DescriptorType,
    ULONG Length,
    PVOID* Buffer
    )
{
    PUCHAR buffer;
    PURB urb;
    NTSTATUS status = STATUS_DEVICE_DATA_ERROR;

    PAGED_CODE();

    *Buffer = NULL;
    if (Length < 2 || Length > MAXUSHORT) {
        return STATUS_INVALID_PARAMETER;
    }
    buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, Length, TAG_USB_DESCRIPTOR));
    urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), TAG_USB_DESCRIPTOR));
    if (buffer == NULL || urb == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Cleanup;
    }

    for (ULONG attempt = 0; attempt <= USB_DESCRIPTOR_RETRIES; attempt++) {
        RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        RtlZeroMemory(buffer, Length);
        UsbBuildGetDescriptorRequest(urb, static_cast<USHORT>(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)),
                                     DescriptorType, 0, 0, buffer, NULL, Length, NULL);
        status = SubmitUrbSync(urb);
        if (NT_SUCCESS(status) && urb->UrbControlDescriptorRequest.TransferBufferLength == Length &&
            buffer[1] == DescriptorType) {
            status = STATUS_SUCCESS;
            break;
        }
        status = STATUS_DEVICE_DATA_ERROR;
    }

Cleanup:
    if (urb != NULL) {
        ExFreePoolWithTag(urb, TAG_USB_DESCRIPTOR);
    }
    if (NT_SUCCESS(status)) {
        *Buffer = buffer;
    } else if (buffer != NULL) {
        ExFreePoolWithTag(buffer, TAG_USB_DESCRIPTOR);
    }
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
UsbCommon::ReadDescriptors()
{
    PUSB_CONFIGURATION_DESCRIPTOR header;
    ULONG totalLength;
    NTSTATUS status;

    PAGED_CODE();

    status = GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, sizeof(USB_DEVICE_DESCRIPTOR),
                           reinterpret_cast<PVOID*>(&m_DeviceDescriptor));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, sizeof(USB_CONFIGURATION_DESCRIPTOR),
                           reinterpret_cast<PVOID*>(&header));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    totalLength = header->wTotalLength;
    ExFreePoolWithTag(header, TAG_USB_DESCRIPTOR);
    if (totalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, totalLength,
                           reinterpret_cast<PVOID*>(&m_ConfigurationDescriptor));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The parser walks up to the descriptor's own wTotalLength: it must be
    // the length we hold.
    if (m_ConfigurationDescriptor->wTotalLength != totalLength) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
UsbCommon::MatchSupportedDevice()
{
    const USB_MIDI_DEVICE_ROW* match = NULL;
    USHORT vendor = m_DeviceDescriptor->idVendor;
    USHORT product = m_DeviceDescriptor->idProduct;
    SIZE_T length;

    PAGED_CODE();

    for (ULONG i = 0; i < UsbMidiSupportedDeviceCount; i++) {
        const USB_MIDI_DEVICE_ROW* row = &UsbMidiSupportedDevices[i];
        if (row->VendorId == vendor &&
            (row->ProductId == product || (row->ProductId2 != 0 && row->ProductId2 == product))) {
            match = row;
        }
    }
    if (match == NULL) {
        return STATUS_UNSUCCESSFUL;
    }

    m_PortCount = match->PortCount;
    m_ModelClass = match->ModelClass;
    for (length = 0; match->DeviceName[length] != 0 && length < USB_MIDI_DEVICE_NAME_CHARS; length++) {
        m_DeviceName[length] = match->DeviceName[length];
    }
    m_DeviceName[length] = 0;

    if (match->InstanceString != NULL) {
        for (length = 0; match->InstanceString[length] != 0; length++) {
        }
        m_InstanceString = static_cast<PWSTR>(
            ExAllocatePoolWithTag(NonPagedPoolNx, (length + 1) * sizeof(WCHAR), TAG_INSTANCE_STRING));
        if (m_InstanceString == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(m_InstanceString, match->InstanceString, (length + 1) * sizeof(WCHAR));
    }
    return STATUS_SUCCESS;
}

// Every interface of the configuration, found by number whatever its
// setting and class: a composite device's function need not start at 0.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
UsbCommon::SelectConfiguration()
{
    USBD_INTERFACE_LIST_ENTRY list[USB_MIDI_MAX_INTERFACES + 1];
    PUSB_CONFIGURATION_DESCRIPTOR configuration = m_ConfigurationDescriptor;
    ULONG wanted = configuration->bNumInterfaces;
    ULONG found = 0;
    LONG number = 0;
    PURB urb;
    NTSTATUS status;

    PAGED_CODE();

    if (wanted > USB_MIDI_MAX_INTERFACES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    while (found < wanted) {
        PUSB_INTERFACE_DESCRIPTOR descriptor;
        if (number >= 256) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        descriptor = USBD_ParseConfigurationDescriptorEx(configuration, configuration, number, -1, -1, -1, -1);
        number++;
        if (descriptor != NULL) {
            list[found].InterfaceDescriptor = descriptor;
            list[found].Interface = NULL;
            found++;
        }
    }
    list[found].InterfaceDescriptor = NULL;
    list[found].Interface = NULL;

    urb = USBD_CreateConfigurationRequestEx(configuration, list);
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = SubmitUrbSync(urb);
    if (NT_SUCCESS(status)) {
        m_ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        for (ULONG i = 0; i < found; i++) {
            PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
            m_Interfaces[i] = static_cast<PUSBD_INTERFACE_INFORMATION>(
                ExAllocatePoolWithTag(NonPagedPoolNx, info->Length, TAG_USB_OBJECT));
            if (m_Interfaces[i] == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            RtlCopyMemory(m_Interfaces[i], info, info->Length);
            m_InterfaceCount = i + 1;

            for (ULONG p = 0; p < info->NumberOfPipes; p++) {
                PUSBD_PIPE_INFORMATION pipe = &info->Pipes[p];
                if (pipe->PipeType != UsbdPipeTypeBulk) {
                    continue;
                }
                if (USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress)) {
                    m_InPipe = pipe->PipeHandle;
                    m_InTransferSize = pipe->MaximumPacketSize;
                } else {
                    ULONG size = pipe->MaximumPacketSize;
                    m_OutPipe = pipe->PipeHandle;
                    // At most 16 event packets per OUT request.
                    if (size == 0 || size > 64) {
                        size = 64;
                    }
                    size &= ~3UL;
                    m_OutTransferSize = size < 4 ? 4 : size;
                }
            }
        }
    }
    ExFreePool(urb);
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID
UsbCommon::Unconfigure()
{
    URB urb;

    PAGED_CODE();

    if (m_ConfigurationHandle == NULL) {
        return;
    }
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildSelectConfigurationRequest(&urb, static_cast<USHORT>(sizeof(struct _URB_SELECT_CONFIGURATION)), NULL);
    SubmitUrbSync(&urb);
    m_ConfigurationHandle = NULL;
}

// A halted pipe is cleared the gentlest way that works.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
UsbCommon::ResetPipe(
    USBD_PIPE_HANDLE Pipe
    )
{
    PAGED_CODE();

    static const USHORT functions[] = {
        URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
        URB_FUNCTION_SYNC_RESET_PIPE,
        URB_FUNCTION_SYNC_CLEAR_STALL,
        URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
    };
    URB urb;
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    for (ULONG i = 0; i < sizeof(functions) / sizeof(functions[0]); i++) {
        RtlZeroMemory(&urb, sizeof(urb));
        urb.UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
        urb.UrbPipeRequest.Hdr.Function = functions[i];
        urb.UrbPipeRequest.PipeHandle = Pipe;
        status = SubmitUrbSync(&urb);
        if (NT_SUCCESS(status)) {
            break;
        }
    }
    return status;
}

//
// Request contexts: the requests of one direction over one buffer.
//

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
UsbCommon::BuildContext(
    ULONG RequestCount,
    ULONG TransferSize,
    PUSB_MIDI_CONTEXT* Context
    )
{
    PAGED_CODE();

    static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) <= USB_MIDI_URB_BYTES);
    SIZE_T size = FIELD_OFFSET(USB_MIDI_CONTEXT, Requests) + RequestCount * sizeof(USB_MIDI_REQUEST);
    PUSB_MIDI_CONTEXT context;
    CCHAR stackSize = static_cast<CCHAR>(m_TargetDevice->StackSize + 1);

    *Context = NULL;
    if (TransferSize == 0) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    context = static_cast<PUSB_MIDI_CONTEXT>(ExAllocatePoolZero(NonPagedPoolNx, size, TAG_REQUEST));
    if (context == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->RequestCount = RequestCount;
    KeInitializeEvent(&context->Idle, NotificationEvent, TRUE);
    context->Buffer = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPoolNx, RequestCount * TransferSize, TAG_REQUEST));
    if (context->Buffer == NULL) {
        FreeContext(&context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < RequestCount; i++) {
        PUSB_MIDI_REQUEST request = &context->Requests[i];
        request->Owner = this;
        request->Buffer = context->Buffer + i * TransferSize;
        request->Length = TransferSize;
        request->Urb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPoolNx, USB_MIDI_URB_BYTES, TAG_REQUEST));
        request->Irp = IoAllocateIrp(stackSize, FALSE);
        if (request->Urb == NULL || request->Irp == NULL) {
            FreeContext(&context);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    *Context = context;
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID
UsbCommon::FreeContext(
    PUSB_MIDI_CONTEXT* Context
    )
{
    PUSB_MIDI_CONTEXT context = *Context;

    PAGED_CODE();

    if (context == NULL) {
        return;
    }
    for (ULONG i = 0; i < context->RequestCount; i++) {
        if (context->Requests[i].Irp != NULL) {
            IoFreeIrp(context->Requests[i].Irp);
        }
        if (context->Requests[i].Urb != NULL) {
            ExFreePoolWithTag(context->Requests[i].Urb, TAG_REQUEST);
        }
    }
    if (context->Buffer != NULL) {
        ExFreePoolWithTag(context->Buffer, TAG_REQUEST);
    }
    ExFreePoolWithTag(context, TAG_REQUEST);
    *Context = NULL;
}

//
// Identity.
//

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP_(void)
UsbCommon::FreeInstanceString()
{
    PAGED_CODE();

    if (m_InstanceString != NULL) {
        ExFreePoolWithTag(m_InstanceString, TAG_INSTANCE_STRING);
        m_InstanceString = NULL;
    }
}

//
// Power.
//

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP_(void)
UsbCommon::PowerChangeState(
    POWER_STATE NewState
    )
{
    PAGED_CODE();

    KeWaitForSingleObject(&m_StateMutex, Executive, KernelMode, FALSE, NULL);
    if (NewState.DeviceState == PowerDeviceD0) {
        // A repeated D0 must not submit the requests that are already out.
        if (!m_InputRunning && m_RegisteredPorts > 0) {
            StartInput();
        }
    } else if (m_PowerState == PowerDeviceD0) {
        StopInput();
    }
    m_PowerState = NewState.DeviceState;
    KeReleaseMutex(&m_StateMutex, FALSE);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP
UsbCommon::QueryPowerChangeState(
    POWER_STATE NewStateQuery
    )
{
    PAGED_CODE();

    if (NewStateQuery.DeviceState >= PowerDeviceD0 && NewStateQuery.DeviceState <= PowerDeviceD3) {
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_IMPLEMENTED;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
STDMETHODIMP
UsbCommon::QueryDeviceCapabilities(
    PDEVICE_CAPABILITIES PowerDeviceCaps
    )
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(PowerDeviceCaps);
    return STATUS_SUCCESS;
}

//
// Teardown.
//

_IRQL_requires_max_(PASSIVE_LEVEL)
UsbCommon::~UsbCommon()
{
    PAGED_CODE();

    KeWaitForSingleObject(&m_StateMutex, Executive, KernelMode, FALSE, NULL);
    StopInput();
    StopOutput();
    KeReleaseMutex(&m_StateMutex, FALSE);

    if (m_DeviceDescriptor != NULL) {
        Unconfigure();
    }
    FreeInstanceString();
    FreeContext(&m_Out);
    FreeContext(&m_In);
    if (m_DeviceDescriptor != NULL) {
        ExFreePoolWithTag(m_DeviceDescriptor, TAG_USB_DESCRIPTOR);
    }
    if (m_ConfigurationDescriptor != NULL) {
        ExFreePoolWithTag(m_ConfigurationDescriptor, TAG_USB_DESCRIPTOR);
    }
    for (ULONG i = 0; i < m_InterfaceCount; i++) {
        ExFreePoolWithTag(m_Interfaces[i], TAG_USB_OBJECT);
    }
    PacketQueueDestroy(&m_OutputQueue);
}
