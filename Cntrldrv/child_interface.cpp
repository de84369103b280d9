// The child interface: what the child PDO answers IRP_MN_QUERY_INTERFACE
// for GUID_CNTRL_INTERFACE with, and the reference count that makes the
// parent refuse QUERY_STOP and QUERY_REMOVE while the WaveRT driver holds it.
#include "cntrldrv.h"

static VOID
ChildInterfaceReference(
    PVOID Context
    )
{
    InterlockedIncrement(&static_cast<PFDO_EXTENSION>(Context)->ChildInterfaceCount);
}

static VOID
ChildInterfaceDereference(
    PVOID Context
    )
{
    InterlockedDecrement(&static_cast<PFDO_EXTENSION>(Context)->ChildInterfaceCount);
}

// The messages of the child interface belong to the engine's child-message
// handler, which this driver does not have yet: until then every code is
// answered as an unknown one.
VOID
MessageDisPatch(
    PVOID DispatchContext,
    ULONG Message,
    PCHILD_MSG_PARAMS Params
    )
{
    UNREFERENCED_PARAMETER(DispatchContext);
    UNREFERENCED_PARAMETER(Params);

    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "No address in MessageDisPatch %i\n", Message);
}

NTSTATUS
PdoQueryInterface(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp
    )
{
    PCHILD_EXTENSION child = ChildExtension(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const GUID* type = stack->Parameters.QueryInterface.InterfaceType;
    PFDO_EXTENSION parent;
    PCNTRL_CHILD_INTERFACE childInterface;
    NTSTATUS status;

    if (type == NULL || !IsEqualGUID(*type, GUID_CNTRL_INTERFACE)) {
        return ChildForwardToParent(child, Irp);
    }

    if (stack->Parameters.QueryInterface.Version == 0) {
        status = Irp->IoStatus.Status;
    } else if (stack->Parameters.QueryInterface.Size < sizeof(CNTRL_CHILD_INTERFACE) ||
               stack->Parameters.QueryInterface.Interface == NULL) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        parent = FdoExtension(child->ParentFdo);
        childInterface = reinterpret_cast<PCNTRL_CHILD_INTERFACE>(stack->Parameters.QueryInterface.Interface);
        childInterface->Header.Size = sizeof(CNTRL_CHILD_INTERFACE);
        childInterface->Header.Version = CNTRL_CHILD_INTERFACE_VERSION;
        childInterface->Header.Context = parent;
        childInterface->Header.InterfaceReference = ChildInterfaceReference;
        childInterface->Header.InterfaceDereference = ChildInterfaceDereference;
        childInterface->MessageDisPatch = MessageDisPatch;
        childInterface->DispatchContext = parent->DeviceState;
        childInterface->ChildIndex = child->ChildIndex;
        childInterface->SampleRate = parent->SampleRate;
        childInterface->Valid = 1;
        // The caller holds the interface from now on.
        ChildInterfaceReference(parent);
        status = STATUS_SUCCESS;
    }

    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}
