// The child-interface client: the USB driver's direct-call interface, asked
// for down the driver's own stack at start, and the calls made through it.
#include "peltoduo.h"

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS QueryChildInterface(PDEVICE_OBJECT DeviceObject, PDEVICE_CONTEXT Context)
{
    PAGED_CODE();
    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    NTSTATUS status;

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // To the top of the driver's own stack: PortCls passes it down to the
    // child device, whose bus driver fills the copy.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, DeviceObject, nullptr, 0, nullptr, &event, &ioStatus);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &GUID_CNTRL_INTERFACE;
    stack->Parameters.QueryInterface.Size = sizeof(CNTRL_CHILD_INTERFACE);
    stack->Parameters.QueryInterface.Version = CNTRL_CHILD_INTERFACE_VERSION;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&Context->ChildInterface);
    stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;

    status = IoCallDriver(DeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

_IRQL_requires_(PASSIVE_LEVEL)
VOID ReleaseChildInterface(PDEVICE_CONTEXT Context)
{
    PAGED_CODE();
    // The USB driver counts every query it answered; each is given back once,
    // so its count balances across STOP and START.
    PINTERFACE_DEREFERENCE dereference = Context->ChildInterface.Header.InterfaceDereference;
    PVOID interfaceContext = Context->ChildInterface.Header.Context;
    RtlZeroMemory(&Context->ChildInterface, sizeof(Context->ChildInterface));
    if (dereference != nullptr) {
        dereference(interfaceContext);
    }
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SendChildMessage(PCHILD_MESSAGE_DISPATCH Dispatch, PVOID DispatchContext, ULONG Message,
                      PCHILD_MSG_PARAMS Params)
{
    if (Dispatch != nullptr) {
        Dispatch(DispatchContext, Message, Params);
    }
}

_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG QueryDeviceRate(PCHILD_MESSAGE_DISPATCH Dispatch, PVOID DispatchContext, ULONG Fallback)
{
    if (Dispatch == nullptr) {
        return Fallback;
    }
    CHILD_MSG_PARAMS params{};
    Dispatch(DispatchContext, CHILD_MSG_GET_FORMAT, &params);
    return params.Word12 != 0 ? params.Word12 : Fallback;
}
