// DbgPrint and friends write to the kernel's debug log; assertions and bug
// checks are broken rules the verifier reports.
#include "debug_log.h"
#include "kernel.h"
#include "format.h"
#include "verifier.h"

#include <cstdio>
#include <cstdlib>

ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist)
{
    platform::Kernel::Current().Log().Append(ComponentId, Level, platform::FormatNarrowString(Format, arglist));
    return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    const ULONG status = vDbgPrintEx(ComponentId, Level, Format, args);
    va_end(args);
    return status;
}

// DbgPrint is DbgPrintEx for the default component at the information level.
ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    const ULONG status = vDbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL, Format, args);
    va_end(args);
    return status;
}

VOID RtlAssert(PCSTR FailedAssertion, const std::source_location& Caller)
{
    platform::ReportViolation("ASSERTION_FAILURE", std::string("ASSERT(") + FailedAssertion + ") failed", Caller);
}

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4,
                  const std::source_location& Caller)
{
    char message[160];
    std::snprintf(message, sizeof(message), "KeBugCheckEx(0x%08X, 0x%llX, 0x%llX, 0x%llX, 0x%llX)", BugCheckCode,
                  static_cast<unsigned long long>(P1), static_cast<unsigned long long>(P2),
                  static_cast<unsigned long long>(P3), static_cast<unsigned long long>(P4));
    constexpr const char* kRule = "KERNEL_BUGCHECK";
    platform::ReportViolation(kRule, message, Caller);
    // A capture records instead of ending the process; a bug check ends the
    // machine regardless.
    std::fprintf(stderr, "VERIFIER: %s: %s [caller: %s]\n", kRule, message, platform::DescribeCaller(Caller).c_str());
    std::fflush(stderr);
    std::abort();
}
