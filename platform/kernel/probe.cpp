// Probing user buffers and raising statuses.
//
// Windows' probes only check that a range lies below the top of user space;
// a later touch of unallocated user memory then faults inside the driver's
// __try. Here the user and kernel address spaces are one, so a touch would not
// fault: the probe itself checks that the range is memory the current process
// owns, which is the stricter and, for the drivers, equivalent answer.
#include "process.h"
#include "verifier.h"

#include <string>

VOID ExRaiseStatus(NTSTATUS Status)
{
    throw platform::StructuredException(Status);
}

namespace {

void Probe(const volatile VOID* address, SIZE_T length, ULONG alignment, platform::UserAccess access,
           const char* routine, const std::source_location& caller)
{
    KIRQL irql = platform::CurrentThread().Irql;
    if (irql > APC_LEVEL) {
        platform::ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                                  std::string(routine) + " at IRQL " + std::to_string(irql) +
                                      "; user memory can be probed only at IRQL <= APC_LEVEL",
                                  caller);
    }
    if (length == 0) {
        return;
    }
    if (alignment != 1 && alignment != 2 && alignment != 4 && alignment != 8 && alignment != 16) {
        platform::ReportViolation("INVALID_PROBE_ALIGNMENT",
                                  std::string(routine) + " with alignment " + std::to_string(alignment) +
                                      "; it must be 1, 2, 4, 8 or 16",
                                  caller);
        alignment = 1;
    }
    auto start = reinterpret_cast<ULONG_PTR>(address);
    if ((start & (alignment - 1)) != 0) {
        ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
    }
    auto& processes = platform::Kernel::Current().Processes();
    if (!processes.IsUserMemory(PsGetCurrentProcess(), address, length, access)) {
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    }
}

}  // namespace

VOID ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment, const std::source_location& Caller)
{
    Probe(Address, Length, Alignment, platform::UserAccess::ReadOnly, "ProbeForRead", Caller);
}

VOID ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG Alignment, const std::source_location& Caller)
{
    Probe(Address, Length, Alignment, platform::UserAccess::ReadWrite, "ProbeForWrite", Caller);
}
