// User memory, probes and the __try/__except form drivers catch them with.
#include <wdm.h>

#include "kernel.h"
#include "process.h"
#include "verifier.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using platform::Bitness;
using platform::ProcessReference;
using platform::ProcessScope;
using platform::UserAccess;
using platform::ViolationCapture;

// Exercises user-memory probes through the __try/__except pattern a driver uses, and then that
// exception form by itself. The fixture builds one kernel with two processes and gives the first a
// writable and a read-only buffer. Which process the thread runs as, set by ProcessScope or an
// attach, decides whether those addresses count as user memory. A table of buffer, offset, length
// and alignment drives the probe rules, and each row runs once for reading and once for writing.
// Later tests switch process, free memory, end the process or raise the IRQL, and the last group
// nests handlers to check filter results and exception codes.
enum class Direction { Read, Write };

// What a driver does: probe inside __try and turn a raised status into a result.
NTSTATUS ProbeAsDriverDoes(Direction direction, const volatile void* address, SIZE_T length, ULONG alignment)
{
    // Stays as it is when the probe returns without raising, so callers compare a single value for
    // both outcomes.
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        if (direction == Direction::Read) {
            ProbeForRead(address, length, alignment);
        } else {
            ProbeForWrite(const_cast<volatile void*>(address), length, alignment);
        }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    return status;
}

// Each user buffer of the fixture spans three pages.
constexpr size_t kSize = 3 * PAGE_SIZE;

class ProcessMemoryTest : public ::testing::Test {
protected:

    // User regions never touch (guard pages between them), so a range that runs
    // off one buffer is outside the process's memory.
    void SetUp() override
    {
        // Both regions belong to app, so probes of them succeed only while the thread runs as app
        // or is attached to it.
        writable = static_cast<PUCHAR>(processes.AllocateUserMemory(app, kSize, UserAccess::ReadWrite));
        readOnly = static_cast<PUCHAR>(processes.AllocateUserMemory(app, kSize, UserAccess::ReadOnly));
    }

    // Must be declared first: members are initialized in declaration order and the ones below need
    // the kernel. It is also destroyed last, after both process references are gone.
    platform::Kernel kernel;
    platform::ProcessManager& processes = kernel.Processes();
    ProcessReference app{processes.Create("app.exe")};
    ProcessReference other{processes.Create("other.exe")};
    PUCHAR writable = nullptr;
    PUCHAR readOnly = nullptr;
};

enum class Buffer { Writable, ReadOnly, KernelStack, Null, TopOfAddressSpace };

// The offset is added to the base of the chosen buffer and may be negative. The two expected
// statuses differ in one row, the whole read-only buffer, which can be read but not written.
struct ProbeCase {
    const char* name;
    Buffer buffer;
    ptrdiff_t offset;
    SIZE_T length;
    ULONG alignment;
    NTSTATUS forRead;
    NTSTATUS forWrite;
};

class ProbeRuleTest : public ProcessMemoryTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeRuleTest, ProbeRaisesAsWindowsDoes)
{
    const ProbeCase& c = GetParam();
    UCHAR stack[64];
    PUCHAR base = nullptr;
    switch (c.buffer) {
    case Buffer::Writable: base = writable; break;
    case Buffer::ReadOnly: base = readOnly; break;
    case Buffer::KernelStack: base = stack; break;
    case Buffer::Null: base = nullptr; break;
    // This address ends in F0, so 16 bytes remain below the top. A length of 0x20 makes the end
    // wrap around to 0x10, which a check of the end address alone would take for a low, valid one.
    case Buffer::TopOfAddressSpace: base = reinterpret_cast<PUCHAR>(UINTPTR_MAX - 0xF); break;
    }
    // The sum is done on integers because moving a pointer outside its array, or away from null,
    // is undefined in C++. Null with offset 3 simply gives address 3.
    const volatile void* address = reinterpret_cast<const volatile void*>(reinterpret_cast<uintptr_t>(base) + c.offset);

    // Without this the thread belongs to the system process, where even the rows that expect
    // success would raise an access violation.
    ProcessScope scope(app);
    EXPECT_EQ(ProbeAsDriverDoes(Direction::Read, address, c.length, c.alignment), c.forRead);
    EXPECT_EQ(ProbeAsDriverDoes(Direction::Write, address, c.length, c.alignment), c.forWrite);
}

constexpr SIZE_T kWhole = kSize;

// OneBytePastTheEnd starts at offset 1 with the full length, so just its last byte is outside.
// Address 1 with alignment 2 is both misaligned and out of range, and misalignment must win.
// ZeroLengthChecksNothing uses address 3 with alignment 8, wrong on both counts, yet succeeds
// because the length is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeRuleTest,
    ::testing::Values(
        ProbeCase{"WholeWritableBuffer", Buffer::Writable, 0, kWhole, 8, STATUS_SUCCESS, STATUS_SUCCESS},
        ProbeCase{"WholeReadOnlyBuffer", Buffer::ReadOnly, 0, kWhole, 8, STATUS_SUCCESS, STATUS_ACCESS_VIOLATION},
        ProbeCase{"LastByte", Buffer::Writable, kWhole - 1, 1, 1, STATUS_SUCCESS, STATUS_SUCCESS},
        ProbeCase{"OneBytePastTheEnd", Buffer::Writable, 1, kWhole, 1, STATUS_ACCESS_VIOLATION,
                  STATUS_ACCESS_VIOLATION},
        ProbeCase{"StartsBeforeTheBuffer", Buffer::Writable, -1, 2, 1, STATUS_ACCESS_VIOLATION,
                  STATUS_ACCESS_VIOLATION},
        ProbeCase{"Misaligned", Buffer::Writable, 2, 8, 4, STATUS_DATATYPE_MISALIGNMENT,
                  STATUS_DATATYPE_MISALIGNMENT},
        ProbeCase{"AlignmentIsCheckedBeforeTheRange", Buffer::Null, 1, 8, 2, STATUS_DATATYPE_MISALIGNMENT,
                  STATUS_DATATYPE_MISALIGNMENT},
        ProbeCase{"KernelMemory", Buffer::KernelStack, 0, 16, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        ProbeCase{"Null", Buffer::Null, 0, 4, 4, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        ProbeCase{"WrapsAroundTheAddressSpace", Buffer::TopOfAddressSpace, 0, 0x20, 1, STATUS_ACCESS_VIOLATION,
                  STATUS_ACCESS_VIOLATION},
        ProbeCase{"ZeroLengthChecksNothing", Buffer::Null, 3, 0, 8, STATUS_SUCCESS, STATUS_SUCCESS},
        ProbeCase{"ZeroLengthInReadOnlyMemory", Buffer::ReadOnly, 0, 0, 1, STATUS_SUCCESS, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST_F(ProcessMemoryTest, UserMemoryBelongsToItsProcessOnly)
{
    {
        // The address is valid in app, so the failure here comes from the current process and not
        // from the pointer.
        ProcessScope scope(other);
        EXPECT_EQ(ProbeAsDriverDoes(Direction::Read, writable, 16, 1), STATUS_ACCESS_VIOLATION);
    }
    // A system thread has no user memory at all.
    EXPECT_EQ(ProbeAsDriverDoes(Direction::Read, writable, 16, 1), STATUS_ACCESS_VIOLATION);
    {
        // Attached to the owner, the buffer is user memory again.
        ProcessScope scope(other);
        KAPC_STATE state;
        KeStackAttachProcess(app, &state);
        EXPECT_EQ(ProbeAsDriverDoes(Direction::Write, writable, 16, 1), STATUS_SUCCESS);
        KeUnstackDetachProcess(&state);
    }

    // The pointer is kept after the free purely as an address to probe. Now even the owner must
    // fail.
    processes.FreeUserMemory(app, writable);
    ProcessScope scope(app);
    EXPECT_EQ(ProbeAsDriverDoes(Direction::Read, writable, 16, 1), STATUS_ACCESS_VIOLATION);
}

TEST_F(ProcessMemoryTest, EndedProcessOwnsNoMemory)
{
    // The reference held in app keeps the process object alive after its end, so the thread can
    // still run as it. Its memory is what has gone.
    processes.End(app, 0);
    ProcessScope scope(app);
    EXPECT_EQ(ProbeAsDriverDoes(Direction::Read, readOnly, 16, 1), STATUS_ACCESS_VIOLATION);
}

TEST_F(ProcessMemoryTest, UserMemoryOfA32BitProcessLiesBelow4GB)
{
    ProcessReference wow{processes.Create("wow.exe", Bitness::Bits32)};
    void* memory = processes.AllocateUserMemory(wow, 100, UserAccess::ReadWrite);
    // The bound covers a full page rather than the 100 bytes requested, because the probe below
    // spans PAGE_SIZE.
    EXPECT_LT(reinterpret_cast<uintptr_t>(memory) + PAGE_SIZE, uintptr_t{1} << 32);
    ProcessScope scope(wow);
    // Whole pages are the process's, as on Windows.
    EXPECT_EQ(ProbeAsDriverDoes(Direction::Write, memory, PAGE_SIZE, 1), STATUS_SUCCESS);
}

TEST_F(ProcessMemoryTest, ProbingAboveApcLevelIsAViolation)
{
    ViolationCapture violations;
    ProcessScope scope(app);
    {
        // The inner block lowers the IRQL again before the alignment check, so the two violations
        // stay separate. The probe still returns STATUS_SUCCESS: the breach is reported through
        // the capture, not through the status.
        platform::IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_EQ(ProbeAsDriverDoes(Direction::Read, writable, 4, 1), STATUS_SUCCESS);
    }
    EXPECT_EQ(violations.Count("IRQL_NOT_LESS_OR_EQUAL"), 1u);
    // 3 is not a power of two, so it is no usable alignment. This too is counted as a violation
    // while the probe itself succeeds.
    EXPECT_EQ(ProbeAsDriverDoes(Direction::Read, writable, 4, 3), STATUS_SUCCESS);
    EXPECT_EQ(violations.Count("INVALID_PROBE_ALIGNMENT"), 1u);
}

//
// __try / __except
//

TEST(StructuredExceptionTest, FilterDecidesWhichHandlerRuns)
{
    // The inner filter accepts just innerTakes and passes other codes outward. The result is the
    // code the outer handler saw, or STATUS_SUCCESS if the inner handler consumed the exception.
    auto raiseThrough = [](NTSTATUS raised, NTSTATUS innerTakes, NTSTATUS* inner) {
        NTSTATUS outer = STATUS_SUCCESS;
        __try {
            __try {
                ExRaiseStatus(raised);
            } __except (GetExceptionCode() == innerTakes ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
                *inner = GetExceptionCode();
            }
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            outer = GetExceptionCode();
        }
        return outer;
    };
    NTSTATUS inner = STATUS_SUCCESS;
    EXPECT_EQ(raiseThrough(STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION, &inner), STATUS_SUCCESS);
    EXPECT_EQ(inner, STATUS_ACCESS_VIOLATION);

    // Reset so that an unchanged value proves the inner handler did not run: its filter compares
    // an access violation with a misalignment and continues the search.
    inner = STATUS_SUCCESS;
    EXPECT_EQ(raiseThrough(STATUS_ACCESS_VIOLATION, STATUS_DATATYPE_MISALIGNMENT, &inner), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(inner, STATUS_SUCCESS);
}

TEST(StructuredExceptionTest, HandlerSeesItsOwnCodeAroundANestedOne)
{
    NTSTATUS seenBefore = 0;
    NTSTATUS seenAfter = 0;
    __try {
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        seenBefore = GetExceptionCode();
        __try {
            ExRaiseStatus(STATUS_ACCESS_VIOLATION);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
        }
        // The nested exception has been handled, so the code must be the outer one again. A single
        // shared slot for the code would still hold STATUS_ACCESS_VIOLATION here.
        seenAfter = GetExceptionCode();
    }
    EXPECT_EQ(seenBefore, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(seenAfter, STATUS_INSUFFICIENT_RESOURCES);

    bool handlerRan = false;
    __try {
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        handlerRan = true;
    }
    EXPECT_FALSE(handlerRan);
}

// Asking to resume after ExRaiseStatus raises a second exception in place of the first, so the
// outer handler sees STATUS_NONCONTINUABLE_EXCEPTION and not the access violation.
TEST(StructuredExceptionTest, ARaisedStatusCannotContinueExecution)
{
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        __try {
            ExRaiseStatus(STATUS_ACCESS_VIOLATION);
        } __except (EXCEPTION_CONTINUE_EXECUTION) {
            ADD_FAILURE() << "the handler of a filter that continues execution ran";
        }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    EXPECT_EQ(status, STATUS_NONCONTINUABLE_EXCEPTION);
}

}  // namespace
