// Copies between the command interface and the calling process's memory.
//
// Every address here comes from a command block, so it is whatever the caller
// put there: each range is probed in the caller's context before a byte is
// touched, and a fault turns into the command's status rather than a crash.
// These run at PASSIVE_LEVEL on the calling thread, inside its process.
#include "cntrldrv.h"

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
CopyFromUser(
    ULONGLONG UserAddress,
    ULONG Length,
    PVOID* KernelCopy
    )
{
    PVOID source = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(UserAddress));
    PVOID copy;
    NTSTATUS status = STATUS_SUCCESS;

    PAGED_CODE();

    *KernelCopy = NULL;
    if (Length == 0 || Length > USER_COPY_MAX_BYTES || source == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    // Probed before the allocation, so that a wild pointer costs no pool.
    __try {
        ProbeForRead(source, Length, 1);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    copy = ExAllocatePoolWithTag(PagedPool, Length, TAG_USER_COPY);
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    __try {
        RtlCopyMemory(copy, source, Length);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(copy, TAG_USER_COPY);
        return status;
    }
    *KernelCopy = copy;
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID
FreeUserCopy(
    PVOID KernelCopy
    )
{
    PAGED_CODE();

    if (KernelCopy != NULL) {
        ExFreePoolWithTag(KernelCopy, TAG_USER_COPY);
    }
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
CopyToUser(
    ULONGLONG UserAddress,
    const VOID* Data,
    ULONG Length
    )
{
    PVOID target = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(UserAddress));
    NTSTATUS status = STATUS_SUCCESS;

    PAGED_CODE();

    if (Length == 0 || target == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    __try {
        ProbeForWrite(target, Length, 1);
        RtlCopyMemory(target, Data, Length);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
WriteUserAddress(
    PIRP Irp,
    ULONGLONG UserPointer,
    ULONGLONG Address
    )
{
    ULONG narrow;

    PAGED_CODE();

    // A 32-bit process keeps a 4-byte pointer there; writing 8 bytes would
    // overwrite whatever it keeps behind it.
    if (IoIs32bitProcess(Irp)) {
        narrow = static_cast<ULONG>(Address);
        return CopyToUser(UserPointer, &narrow, sizeof(narrow));
    }
    return CopyToUser(UserPointer, &Address, sizeof(Address));
}
