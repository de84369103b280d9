// Memory descriptor lists and their mappings into the kernel and into the
// current process.
#include "pool.h"
#include "process.h"
#include "verifier.h"

#include <cstdio>
#include <string>

namespace {

constexpr ULONG kMdlTag = platform::MakeTag("Mdl ");

const char* IrqlName(KIRQL irql)
{
    switch (irql) {
    case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
    case APC_LEVEL: return "APC_LEVEL";
    default: return "DISPATCH_LEVEL";
    }
}

void CheckIrqlAtMost(KIRQL highest, const char* routine, const std::source_location& caller)
{
    KIRQL irql = platform::CurrentThread().Irql;
    if (irql > highest) {
        platform::ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                                  std::string(routine) + " at IRQL " + std::to_string(irql) +
                                      "; it runs at IRQL <= " + IrqlName(highest),
                                  caller);
    }
}

std::string Describe(PMDL mdl)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", static_cast<void*>(mdl));
    return text;
}

}  // namespace

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp,
                   const std::source_location& Caller)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl", Caller);
    auto* mdl = static_cast<PMDL>(
        platform::Kernel::Current().GetPool().Allocate(false, sizeof(MDL), kMdlTag, true, Caller));
    if (mdl == nullptr) {
        return nullptr;
    }
    mdl->Size = static_cast<CSHORT>(sizeof(MDL));
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    if (Irp != nullptr) {
        if (!SecondaryBuffer || Irp->MdlAddress == nullptr) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL last = Irp->MdlAddress;
            while (last->Next != nullptr) {
                last = last->Next;
            }
            last->Next = mdl;
        }
    }
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl, const std::source_location& Caller)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoFreeMdl", Caller);
    platform::Kernel::Current().Processes().CheckMdlUnmapped(Mdl, Caller);
    platform::Kernel::Current().GetPool().Free(Mdl, kMdlTag, Caller);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList, const std::source_location& Caller)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool", Caller);
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->Process = nullptr;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority, const std::source_location& Caller)
{
    bool described = (MemoryDescriptorList->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA)) != 0;
    if (AccessMode == KernelMode) {
        CheckIrqlAtMost(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache(KernelMode)", Caller);
        if (!described) {
            platform::ReportViolation("MDL_PAGES_NOT_LOCKED",
                                      "MmMapLockedPagesSpecifyCache of MDL " + Describe(MemoryDescriptorList) +
                                          ", which describes no locked pages; build it with "
                                          "MmBuildMdlForNonPagedPool first",
                                      Caller);
            return nullptr;
        }
        return MemoryDescriptorList->MappedSystemVa;
    }

    CheckIrqlAtMost(APC_LEVEL, "MmMapLockedPagesSpecifyCache(UserMode)", Caller);
    if (!described) {
        platform::ReportViolation("MDL_PAGES_NOT_LOCKED",
                                  "MmMapLockedPagesSpecifyCache(UserMode) of MDL " + Describe(MemoryDescriptorList) +
                                      ", which describes no locked pages; build it with MmBuildMdlForNonPagedPool "
                                      "first",
                                  Caller);
        ExRaiseStatus(STATUS_INVALID_PARAMETER);
    }
    bool readOnly = (Priority & MdlMappingNoWrite) != 0;
    return platform::Kernel::Current().Processes().MapIntoCurrentProcess(MemoryDescriptorList, readOnly, Caller);
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList, const std::source_location& Caller)
{
    // The system address of non-paged pool is the pool itself: nothing was mapped.
    if (BaseAddress == MemoryDescriptorList->MappedSystemVa &&
        (MemoryDescriptorList->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) != 0) {
        CheckIrqlAtMost(DISPATCH_LEVEL, "MmUnmapLockedPages", Caller);
        return;
    }
    CheckIrqlAtMost(APC_LEVEL, "MmUnmapLockedPages of a user view", Caller);
    platform::Kernel::Current().Processes().UnmapFromCurrentProcess(BaseAddress, MemoryDescriptorList, Caller);
}
