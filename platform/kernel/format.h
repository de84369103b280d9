// The kernel's printf: one formatter behind DbgPrint(Ex), the RtlStringCch*/
// RtlStringCb* printf routines and RtlUnicodeStringPrintf.
//
// It follows the Windows kernel's conventions: flags (- + space # 0), width
// and precision (either may be *), the length modifiers h hh l ll I64 I32 I z
// (j t too) where l is 32 bits as LONG is, and the conversions d i u x X o c s
// p % plus the kernel's WCHAR and counted-string forms. %p prints a 64-bit
// pointer as 16 upper-case hex digits.
//
// Which string a plain %s or %c takes depends on the format's character type,
// as with Windows' printf family:
//                    narrow format (DbgPrint, ...A)   WCHAR format (...W)
//   %s  %c           char                             WCHAR
//   %S  %C           WCHAR                            char
//   %hs %hc          char                             char
//   %ls %ws %lc %wc  WCHAR                            WCHAR
//   %Z               PANSI_STRING                     PANSI_STRING
//   %wZ              PUNICODE_STRING                  PUNICODE_STRING
// Narrow output holds WCHAR text as UTF-8; WCHAR output reads char text as
// UTF-8. A NULL string prints "(null)". Conversions the kernel has no use for
// (floating point, %n) are copied to the output as written.
#pragma once

#include <ntdef.h>

#include <cstdarg>
#include <span>
#include <string>

namespace platform {

// Formats into `out`, writing at most out.size() units and no terminator.
// Returns the number of units the whole output needs, which may exceed
// out.size(); the caller decides about truncation and termination.
size_t FormatNarrow(std::span<char> out, const char* format, va_list args);
size_t FormatWide(std::span<WCHAR> out, const WCHAR* format, va_list args);

// The whole output as a string.
std::string FormatNarrowString(const char* format, va_list args);

}  // namespace platform
