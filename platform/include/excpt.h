// Structured exception handling, as far as drivers use it around user memory.
//
// A raised NTSTATUS (ExRaiseStatus, a failed probe, a failed user mapping) is
// a C++ exception of type platform::StructuredException underneath. Drivers
// write the Windows form:
//
//     __try {
//         ProbeForRead(buffer, length, 1);
//     } __except (EXCEPTION_EXECUTE_HANDLER) {
//         status = GetExceptionCode();
//     }
//
// __try is a plain try. __except(filter) is a handler that evaluates the
// filter with GetExceptionCode() answering the raised status, passes the
// exception on (rethrows) when the filter says EXCEPTION_CONTINUE_SEARCH, and
// otherwise runs the block that follows. The block is the body of an `if`
// placed after the handler, so the form must stand as a statement of its own
// (braced), which is how drivers write it anyway. Unlike Windows, the filter
// runs after the frames inside the __try have been unwound; nothing here
// depends on that order.
#pragma once

#include "ntdef.h"

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

#ifndef STATUS_NONCONTINUABLE_EXCEPTION
#define STATUS_NONCONTINUABLE_EXCEPTION static_cast<NTSTATUS>(0xC0000025L)
#endif

namespace platform {

class StructuredException {
public:
    explicit StructuredException(NTSTATUS code) noexcept : m_code(code) {}
    NTSTATUS Code() const noexcept { return m_code; }

private:
    NTSTATUS m_code;
};

namespace seh {

// The status GetExceptionCode() answers on this thread: the innermost filter
// or handler block being run.
inline thread_local NTSTATUS t_currentCode = 0;
// Set by a handler whose filter accepted the exception, taken by the `if`
// right after it.
inline thread_local bool t_handled = false;
inline thread_local NTSTATUS t_handledCode = 0;

// Makes GetExceptionCode() answer `code` for its lifetime; an inactive scope
// changes nothing (the `if` after a handler that caught nothing).
class CodeScope {
public:
    explicit CodeScope(NTSTATUS code) noexcept : m_active(true), m_saved(t_currentCode) { t_currentCode = code; }
    explicit CodeScope(bool active, NTSTATUS code) noexcept : m_active(active), m_saved(t_currentCode)
    {
        if (m_active) {
            t_currentCode = code;
        }
    }
    ~CodeScope()
    {
        if (m_active) {
            t_currentCode = m_saved;
        }
    }
    CodeScope(const CodeScope&) = delete;
    CodeScope& operator=(const CodeScope&) = delete;

    explicit operator bool() const noexcept { return m_active; }

private:
    bool m_active;
    NTSTATUS m_saved;
};

// Called inside the catch handler with the filter's verdict.
inline void ApplyFilter(const StructuredException& exception, LONG verdict)
{
    if (verdict == EXCEPTION_CONTINUE_SEARCH) {
        throw;
    }
    if (verdict == EXCEPTION_CONTINUE_EXECUTION) {
        // A raised status cannot be resumed; Windows raises this in its place.
        throw StructuredException(STATUS_NONCONTINUABLE_EXCEPTION);
    }
    t_handled = true;
    t_handledCode = exception.Code();
}

inline CodeScope TakeHandled() noexcept
{
    bool handled = t_handled;
    t_handled = false;
    return CodeScope(handled, t_handledCode);
}

}  // namespace seh
}  // namespace platform

#define GetExceptionCode() (::platform::seh::t_currentCode)

#ifndef __try
#define __try try
#endif

#define __except(filter)                                                                  \
    catch (const ::platform::StructuredException& lumoSehException_)                      \
    {                                                                                     \
        ::platform::seh::CodeScope lumoSehFilterScope_(lumoSehException_.Code());         \
        ::platform::seh::ApplyFilter(lumoSehException_, static_cast<LONG>(filter));       \
    }                                                                                     \
    if (::platform::seh::CodeScope lumoSehHandlerScope_ = ::platform::seh::TakeHandled(); \
        lumoSehHandlerScope_)
