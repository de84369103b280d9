// MDLs and views of kernel memory mapped into simulated processes.
#include <wdm.h>

#include "kernel.h"
#include "process.h"
#include "user_memory.h"
#include "verifier.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>

namespace {

using platform::Bitness;
using platform::ProcessReference;
using platform::ProcessScope;
using platform::ViolationCapture;

constexpr ULONG kNoExecute = NormalPagePriority | MdlMappingNoExecute;

// The volatile access and noinline keep the load from being optimised away, so that a death test
// on an unmapped address really faults. Poke does the same for a store.
[[gnu::noinline]] UCHAR Touch(const volatile UCHAR* address)
{
    return *address;
}

[[gnu::noinline]] void Poke(volatile UCHAR* address, UCHAR value)
{
    *address = value;
}

// Whether the page holding `address` is mapped in the host process.
bool IsMapped(const void* address)
{
    // msync does not read the memory: for an unmapped page it fails with ENOMEM, so the check
    // cannot fault as a load would. It needs a page-aligned address, hence PAGE_ALIGN.
    return msync(PAGE_ALIGN(address), PAGE_SIZE, MS_ASYNC) == 0;
}

// ProbeForWrite reports a bad address by raising, not by a return value; the handler turns that
// into a status. The answer depends on the current process, so callers open a ProcessScope first.
NTSTATUS ProbeForWriteAsDriverDoes(PVOID address, SIZE_T length)
{
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        ProbeForWrite(address, length, 1);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    return status;
}

class ProcessMappingTest : public ::testing::Test {
protected:
    // The MDL starts 100 bytes into the buffer and spans two pages.
    static constexpr size_t kBufferSize = 3 * PAGE_SIZE;
    static constexpr ULONG kOffset = 100;
    // The MDL covers bytes 100 to PAGE_SIZE + 299 of the buffer. It ends 300 bytes into the second
    // page, so a loop over it crosses a page boundary, and the third page stays outside.
    static constexpr ULONG kLength = PAGE_SIZE + 200;
    static constexpr ULONG kTag = platform::MakeTag("Test");

    void SetUp() override
    {
        // Drivers map non-paged pool; the pool takes blocks of a page or more
        // from the mappable pages.
        blocksBefore = platform::MappableBlockCount();
        buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kBufferSize, kTag));
        ASSERT_NE(buffer, nullptr);
        ASSERT_TRUE(platform::IsMappable(buffer, kBufferSize));
        mdl = BuildMdl(buffer + kOffset, kLength);
    }

    void TearDown() override
    {
        // The order matters: views go first, then the MDL, then the buffer. Freeing an MDL or
        // pages that are still mapped is reported as a violation, as
        // FreeingWhatIsStillMappedIsReported shows.
        processes.Shutdown();
        IoFreeMdl(mdl);
        ExFreePoolWithTag(buffer, kTag);
        EXPECT_EQ(platform::MappableViewCount(), 0u);
        EXPECT_EQ(platform::MappableBlockCount(), blocksBefore);
    }

    static PMDL BuildMdl(PVOID address, ULONG length)
    {
        // IoAllocateMdl records only the range; MmBuildMdlForNonPagedPool fills in its pages.
        // Without the second call a mapping is refused with MDL_PAGES_NOT_LOCKED. The caller frees
        // the result with IoFreeMdl.
        PMDL built = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(built);
        return built;
    }

    // Maps as a driver does while handling a request of `process`.
    static PUCHAR MapInto(PEPROCESS process, PMDL what, ULONG priority = kNoExecute, NTSTATUS* status = nullptr)
    {
        ProcessScope scope(process);
        PVOID address = nullptr;
        NTSTATUS result = STATUS_SUCCESS;
        // A UserMode mapping that fails raises instead of returning null, so address keeps its
        // nullptr and the exception code goes to status. Callers that pass no status see just the
        // null.
        __try {
            address = MmMapLockedPagesSpecifyCache(what, UserMode, MmCached, nullptr, FALSE, priority);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            result = GetExceptionCode();
        }
        if (status != nullptr) {
            *status = result;
        }
        return static_cast<PUCHAR>(address);
    }

    static void UnmapIn(PEPROCESS process, PVOID address, PMDL what)
    {
        // The view is looked up in the current process, and it must have been mapped with this
        // same MDL.
        ProcessScope scope(process);
        MmUnmapLockedPages(address, what);
    }

    // Members are built in this order and destroyed in reverse: the process manager comes from the
    // kernel, and the two references are released while the kernel still exists.
    platform::Kernel kernel;
    platform::ProcessManager& processes = kernel.Processes();
    ProcessReference asio{processes.Create("asiohost.exe")};
    ProcessReference panel{processes.Create("Lumo_i2_Control.exe", Bitness::Bits32)};
    size_t blocksBefore = 0;
    PUCHAR buffer = nullptr;
    PMDL mdl = nullptr;
};

TEST_F(ProcessMappingTest, KernelBufferMappedIntoTwoProcessesIsOneMemoryAtThreeAddresses)
{
    PUCHAR inKernel = buffer + kOffset;
    PUCHAR inAsio = MapInto(asio, mdl);
    PUCHAR inPanel = MapInto(panel, mdl);
    ASSERT_NE(inAsio, nullptr);
    ASSERT_NE(inPanel, nullptr);
    EXPECT_NE(inAsio, inKernel);
    EXPECT_NE(inPanel, inKernel);
    EXPECT_NE(inAsio, inPanel);
    EXPECT_EQ(BYTE_OFFSET(inAsio), kOffset);
    EXPECT_EQ(BYTE_OFFSET(inPanel), kOffset);
    // The panel process is 32-bit, so its whole view has to lie below 4 GB.
    EXPECT_LT(reinterpret_cast<uintptr_t>(inPanel) + kLength, uintptr_t{1} << 32);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), inKernel);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority), inKernel);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), inKernel);
    EXPECT_EQ(MmGetMdlByteCount(mdl), kLength);

    for (ULONG i = 0; i < kLength; ++i) {
        inAsio[i] = static_cast<UCHAR>(i * 7);
    }
    for (ULONG i = 0; i < kLength; ++i) {
        ASSERT_EQ(inPanel[i], static_cast<UCHAR>(i * 7)) << i;
        ASSERT_EQ(inKernel[i], static_cast<UCHAR>(i * 7)) << i;
    }
    inKernel[kLength - 1] = 0x5A;
    EXPECT_EQ(inAsio[kLength - 1], 0x5A);
    // Whole pages are mapped, as on Windows: the bytes before the MDL show too.
    buffer[0] = 0x11;
    EXPECT_EQ((inPanel - kOffset)[0], 0x11);

    // A view is memory of its own process only.
    {
        ProcessScope scope(asio);
        EXPECT_EQ(ProbeForWriteAsDriverDoes(inAsio, kLength), STATUS_SUCCESS);
        // Both views are mapped in the host process, so a plain read of inPanel would work here;
        // the probe refuses it because it goes by the current process.
        EXPECT_EQ(ProbeForWriteAsDriverDoes(inPanel, kLength), STATUS_ACCESS_VIOLATION);
    }
    EXPECT_EQ(processes.ViewCount(asio), 1u);
    EXPECT_EQ(processes.ViewCount(panel), 1u);
    UnmapIn(asio, inAsio, mdl);
    UnmapIn(panel, inPanel, mdl);
}

TEST_F(ProcessMappingTest, UnmappingOneViewLeavesTheOtherWorking)
{
    PUCHAR inAsio = MapInto(asio, mdl);
    PUCHAR inPanel = MapInto(panel, mdl);
    UnmapIn(asio, inAsio, mdl);

    EXPECT_FALSE(IsMapped(inAsio));
    EXPECT_TRUE(IsMapped(inPanel));
    EXPECT_EQ(processes.ViewCount(asio), 0u);
    buffer[kOffset] = 0x42;
    EXPECT_EQ(inPanel[0], 0x42);
    {
        ProcessScope scope(asio);
        EXPECT_EQ(ProbeForWriteAsDriverDoes(inAsio, 1), STATUS_ACCESS_VIOLATION);
    }
    // EXPECT_DEATH runs its statement in a child process, so the fault leaves this one intact.
    EXPECT_DEATH(Touch(inAsio), "");
    UnmapIn(panel, inPanel, mdl);
}

TEST_F(ProcessMappingTest, UnmappingOutsideTheOwningProcessIsReportedAndChangesNothing)
{
    PUCHAR inAsio = MapInto(asio, mdl);
    // No ViolationCapture exists yet, so the violation ends the process. That is the death test's
    // child; in this process the view stays mapped for the steps below.
    EXPECT_DEATH(UnmapIn(panel, inAsio, mdl),
                 "VERIFIER: DRIVER_UNMAPPING_INVALID_VIEW: .* in Lumo_i2_Control.exe \\(id [0-9]+\\): no such view "
                 "in this process; it belongs to asiohost.exe");

    ViolationCapture violations;
    PMDL otherMdl = BuildMdl(buffer + kOffset, kLength);
    // Three wrong calls: from another process, with an MDL that describes the same bytes but did
    // not make the view, and with a kernel address that is no view.
    UnmapIn(panel, inAsio, mdl);
    UnmapIn(asio, inAsio, otherMdl);
    UnmapIn(asio, buffer + PAGE_SIZE, mdl);
    EXPECT_EQ(violations.Count("DRIVER_UNMAPPING_INVALID_VIEW"), 3u);
    EXPECT_TRUE(IsMapped(inAsio));
    EXPECT_EQ(processes.ViewCount(asio), 1u);

    // Attached to the owner, the same call is right.
    {
        ProcessScope scope(panel);
        KAPC_STATE state;
        KeStackAttachProcess(asio, &state);
        MmUnmapLockedPages(inAsio, mdl);
        KeUnstackDetachProcess(&state);
    }
    EXPECT_EQ(violations.Violations().size(), 3u);
    EXPECT_FALSE(IsMapped(inAsio));

    // The owner is still running, so unmapping the same address a second time is the fourth
    // report. The next test shows that an ended owner is treated differently.
    UnmapIn(asio, inAsio, mdl);
    EXPECT_EQ(violations.Count("DRIVER_UNMAPPING_INVALID_VIEW"), 4u);
    IoFreeMdl(otherMdl);
}

TEST_F(ProcessMappingTest, EndingAProcessTakesItsViewsWithIt)
{
    PUCHAR inAsio = MapInto(asio, mdl);
    PUCHAR inPanel = MapInto(panel, mdl);
    // The driver keeps the process referenced with its mapping.
    ObReferenceObject(asio);

    processes.End(asio, 0);

    EXPECT_FALSE(IsMapped(inAsio));
    EXPECT_EQ(processes.ViewCount(asio), 0u);
    buffer[kOffset + 1] = 0x77;
    EXPECT_EQ(inPanel[1], 0x77);
    LARGE_INTEGER zero{};
    // The zero timeout makes this a poll: STATUS_SUCCESS means the process object is already
    // signalled, where a running process would give STATUS_TIMEOUT.
    EXPECT_EQ(KeWaitForSingleObject(asio, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);

    ViolationCapture violations;
    // From another process Windows would unmap whatever that process has at
    // the address: reported, and nothing is touched.
    UnmapIn(panel, inAsio, mdl);
    EXPECT_EQ(violations.Count("DRIVER_UNMAPPING_INVALID_VIEW"), 1u);
    EXPECT_TRUE(IsMapped(inPanel));
    // Attached to the ended owner there is nothing left to unmap, and that is fine.
    {
        KAPC_STATE state;
        KeStackAttachProcess(asio, &state);
        // No report this time, unlike a repeated unmap in a running process: the views went with
        // the process before the driver could unmap them. A new mapping there raises
        // STATUS_PROCESS_IS_TERMINATING.
        MmUnmapLockedPages(inAsio, mdl);
        NTSTATUS status = STATUS_SUCCESS;
        __try {
            MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, kNoExecute);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            status = GetExceptionCode();
        }
        EXPECT_EQ(status, STATUS_PROCESS_IS_TERMINATING);
        KeUnstackDetachProcess(&state);
    }
    EXPECT_EQ(violations.Violations().size(), 1u);
    ObDereferenceObject(asio);
    UnmapIn(panel, inPanel, mdl);
}

TEST_F(ProcessMappingTest, FailedUserMappingRaises)
{
    NTSTATUS status = STATUS_SUCCESS;
    // The argument is a count: one mapping fails, and the second MapInto below succeeds again.
    processes.FailUserMappings(1);
    EXPECT_EQ(MapInto(asio, mdl, kNoExecute, &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(processes.ViewCount(asio), 0u);

    PUCHAR view = MapInto(asio, mdl, kNoExecute, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_NE(view, nullptr);
    UnmapIn(asio, view, mdl);
}

TEST_F(ProcessMappingTest, NoWriteViewIsReadOnlyForTheProcess)
{
    PUCHAR view = MapInto(asio, mdl, NormalPagePriority | MdlMappingNoWrite);
    buffer[kOffset] = 0x33;
    EXPECT_EQ(Touch(view), 0x33);
    {
        ProcessScope scope(asio);
        EXPECT_EQ(ProbeForWriteAsDriverDoes(view, 4), STATUS_ACCESS_VIOLATION);
        NTSTATUS status = STATUS_SUCCESS;
        __try {
            ProbeForRead(view, kLength, 1);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            status = GetExceptionCode();
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
    }
    // The limit is in the page protection and not just in the probe, so a store without any
    // probing faults too.
    EXPECT_DEATH(Poke(view, 1), "");
    UnmapIn(asio, view, mdl);
}

TEST_F(ProcessMappingTest, FreeingWhatIsStillMappedIsReported)
{
    ViolationCapture violations;
    // The test uses its own pages and MDL because it frees both midway, while TearDown frees the
    // fixture's.
    PUCHAR memory = static_cast<PUCHAR>(platform::AllocateMappablePages(PAGE_SIZE));
    PMDL second = BuildMdl(memory, 64);
    PUCHAR view = MapInto(asio, second);

    IoFreeMdl(second);
    EXPECT_EQ(violations.Count("MDL_FREED_WHILE_MAPPED"), 1u);
    platform::FreeMappablePages(memory);
    EXPECT_EQ(violations.Count("FREED_MEMORY_STILL_MAPPED"), 1u);

    // The view keeps the pages (and they are not handed out again) until it goes.
    view[0] = 0x99;
    EXPECT_EQ(Touch(view), 0x99);
    // Ending the process drops the last view and lets the pages go; TearDown's block count would
    // show them if they stayed. No further violation is added.
    processes.End(asio, 0);
    EXPECT_FALSE(IsMapped(view));
    EXPECT_EQ(violations.Violations().size(), 2u);
}

TEST_F(ProcessMappingTest, MappingAnMdlThatDescribesNoPagesIsAViolation)
{
    ViolationCapture violations;
    PMDL unbuilt = IoAllocateMdl(buffer, 16, FALSE, FALSE, nullptr);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(unbuilt, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority),
              nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(MapInto(asio, unbuilt, kNoExecute, &status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    // One report for each attempt, though they fail differently: the KernelMode call returns null,
    // the UserMode call raises STATUS_INVALID_PARAMETER.
    EXPECT_EQ(violations.Count("MDL_PAGES_NOT_LOCKED"), 2u);
    IoFreeMdl(unbuilt);
}

TEST(MappablePagesTest, BlocksArePageAlignedZeroedAndGuarded)
{
    // 5000 bytes are rounded up to two pages, 8192 bytes with 4 KB pages. So IsMappable accepts 2
    // * PAGE_SIZE and refuses one byte more, and a read just past the end faults.
    auto* first = static_cast<PUCHAR>(platform::AllocateMappablePages(5000));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(BYTE_OFFSET(first), 0u);
    EXPECT_TRUE(platform::IsMappable(first, 2 * PAGE_SIZE));
    EXPECT_FALSE(platform::IsMappable(first, 2 * PAGE_SIZE + 1));
    for (size_t i = 0; i < 2 * PAGE_SIZE; ++i) {
        ASSERT_EQ(first[i], 0) << i;
        // Dirties the block, so that the zero check on the second one would notice old contents in
        // reused pages.
        first[i] = 0xFF;
    }
    EXPECT_DEATH(Touch(first + 2 * PAGE_SIZE), "");
    platform::FreeMappablePages(first);
    EXPECT_FALSE(platform::IsMappable(first, 1));

    // Freed pages come back zeroed.
    auto* second = static_cast<PUCHAR>(platform::AllocateMappablePages(2 * PAGE_SIZE));
    ASSERT_NE(second, nullptr);
    for (size_t i = 0; i < 2 * PAGE_SIZE; ++i) {
        ASSERT_EQ(second[i], 0) << i;
    }
    platform::FreeMappablePages(second);
}

}  // namespace
