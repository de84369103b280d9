// IRPs: allocation, initialisation, the requests the I/O manager builds for
// drivers, and freeing.
#include "io_internal.h"

#include <algorithm>
#include <cstdio>

namespace platform {

namespace {

// Freed IRPs remembered, so that a late IoCompleteRequest, IoCallDriver or
// IoFreeIrp on one is named for what it is.
constexpr size_t kFreedIrpHistory = 256;

// Lays out an empty packet. packetSize must cover the header and stackSize locations, because the
// location pointer is computed from stackSize alone. Locations count from 1, and a new IRP stands
// one above the top: with stackSize 2, CurrentLocation is 3, and the first driver called gets
// location 2.
void InitializePacket(PIRP irp, USHORT packetSize, CCHAR stackSize)
{
    std::memset(irp, 0, packetSize);
    irp->Type = IO_TYPE_IRP;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    // Location n is element n - 1 of the array that follows the header, so this points one past
    // the last element and must not be read before the IRP moves down.
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
    // An entry linked to itself can be unlinked harmlessly even if it was never put on a list.
    irp->ThreadListEntry.Flink = &irp->ThreadListEntry;
    irp->ThreadListEntry.Blink = &irp->ThreadListEntry;
}

// Gives null for a negative stack size or when the pool has no memory. The driver running on the
// current thread becomes the owner.
PIRP AllocatePacket(CCHAR stackSize, IrpOrigin origin, ULONG outputBufferLength, const std::source_location& caller)
{
    if (stackSize < 0) {
        return nullptr;
    }
    USHORT size = IoSizeOfIrp(stackSize);
    auto irp = static_cast<PIRP>(Kernel::Current().GetPool().Allocate(false, size, kIrpTag, false, caller));
    if (irp == nullptr) {
        return nullptr;
    }
    InitializePacket(irp, size, stackSize);
    // Has to follow InitializePacket, because the record sizes its trace from the packet's
    // StackCount.
    InitializeIrpRecord(irp, origin, CurrentThread().Driver, outputBufferLength);
    return irp;
}

// A request the I/O manager owns: it finishes and frees it at completion.
void SetRequestor(PIRP irp, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock)
{
    // Only the addresses of the caller's event and status block are stored, so both must stay
    // valid until the request completes.
    irp->RequestorMode = KernelMode;
    irp->UserIosb = ioStatusBlock;
    irp->UserEvent = event;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
}

bool CheckPassiveLevel(const char* routine, const std::source_location& caller)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql == PASSIVE_LEVEL) {
        return true;
    }
    // If the report returns, the false result makes the builders give up with a null IRP before
    // allocating anything.
    ReportViolation("IRQL_NOT_LESS_OR_EQUAL",
                    std::string(routine) + " called at IRQL " + std::to_string(irql) + "; it requires PASSIVE_LEVEL",
                    caller);
    return false;
}

}  // namespace

void InitializeIrpRecord(PIRP irp, IrpOrigin origin, PDRIVER_OBJECT owner, ULONG outputBufferLength)
{
    auto& state = IoState();
    std::lock_guard guard(state.lock);
    // A new IRP may sit where a freed one was; it starts a record of its own.
    auto& record = state.irps[irp];
    record = IrpRecord{};
    record.origin = origin;
    record.owner = owner;
    record.incarnation = state.nextIncarnation++;
    record.outputBufferLength = outputBufferLength;
    // One extra element lets location numbers serve as indexes: a StackCount of 3 gives four
    // elements, with element 0 unused.
    record.locations.resize(static_cast<size_t>(std::max<int>(irp->StackCount, 0)) + 1);
}

void ReleaseIrp(PIRP irp)
{
    auto& state = IoState();
    {
        std::lock_guard guard(state.lock);
        // Marked before the memory goes back to the pool. Once it is freed, another thread may get
        // the same address for a new IRP, and marking late would brand that live IRP as freed.
        state.irps[irp].freed = true;
        state.freedIrps.push_back(irp);
        if (state.freedIrps.size() > kFreedIrpHistory) {
            const IRP* oldest = state.freedIrps.front();
            state.freedIrps.pop_front();
            // The oldest address may have been reused since it was queued. Its record then
            // describes a live IRP and must stay, so only a record still marked freed is
            // forgotten.
            if (auto it = state.irps.find(oldest); it != state.irps.end() && it->second.freed) {
                state.irps.erase(it);
            }
        }
    }
    Kernel::Current().GetPool().Free(irp, kIrpTag, std::source_location::current());
}

}  // namespace platform

using namespace platform;

// A negative count is taken as zero, so the result covers at least the IRP header.
USHORT IoSizeOfIrp(CCHAR StackSize)
{
    size_t locations = static_cast<size_t>(std::max<int>(StackSize, 0));
    return static_cast<USHORT>(sizeof(IRP) + locations * sizeof(IO_STACK_LOCATION));
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota, const std::source_location& Caller)
{
    // The Allocated origin is the one IoFreeIrp accepts from a driver.
    return AllocatePacket(StackSize, IrpOrigin::Allocated, 0, Caller);
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    InitializePacket(Irp, PacketSize, StackSize);
    // Replaces any record at this address. Used on an IRP from IoAllocateIrp, it would change the
    // origin and make IoFreeIrp refuse it; IoReuseIrp keeps the origin.
    InitializeIrpRecord(Irp, IrpOrigin::DriverInitialized, CurrentThread().Driver, 0);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    // Read out first, because InitializePacket zeroes the whole packet, including the stack count
    // needed to size it.
    UCHAR allocationFlags = Irp->AllocationFlags;
    CCHAR stackSize = Irp->StackCount;
    InitializePacket(Irp, IoSizeOfIrp(stackSize), stackSize);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;

    // Same origin and owner; a new life for the bookkeeping.
    auto& state = IoState();
    std::lock_guard guard(state.lock);
    auto it = state.irps.find(Irp);
    if (it != state.irps.end()) {
        it->second.incarnation = state.nextIncarnation++;
        it->second.completion = 0;
        // The stack count has not changed, so the vector keeps its length and only the old traces
        // are wiped.
        std::fill(it->second.locations.begin(), it->second.locations.end(), LocationTrace{});
    }
}

// Judges the IRP by its record before reading its memory, since the pointer may be stale or may
// never have been an IRP. The first rule that matches is noted under the lock and reported after
// it is released; an IRP that breaks a rule is not freed.
VOID IoFreeIrp(PIRP Irp, const std::source_location& Caller)
{
    auto& state = IoState();
    std::string rule;
    std::string problem;
    {
        std::lock_guard guard(state.lock);
        auto it = state.irps.find(Irp);
        if (it == state.irps.end()) {
            rule = "INVALID_IRP";
            problem = "is not an IRP from IoAllocateIrp";
        } else if (it->second.freed) {
            rule = "IRP_FREED_TWICE";
            problem = "was freed before";
        } else if (it->second.origin == IrpOrigin::Built) {
            rule = "IRP_FREED_WHILE_IN_USE";
            problem = "was built by an IoBuild*Request routine; the I/O manager frees it when it completes";
        } else if (it->second.origin == IrpOrigin::DriverInitialized) {
            rule = "INVALID_IRP";
            problem = "was set up with IoInitializeIrp in the driver's own memory; free that memory instead";
        } else {
            const auto& locations = it->second.locations;
            for (size_t location = 1; location < locations.size(); ++location) {
                // A location that was sent but not passed still belongs to a driver. If locations
                // 2 and 1 were sent and completion has walked past 1 only, location 2 is reported.
                if (locations[location].sent && !locations[location].passed) {
                    rule = "IRP_FREED_WHILE_IN_USE";
                    problem = "is still with " + DeviceDisplayName(locations[location].device) +
                              " (stack location " + std::to_string(location) + " has not completed)";
                    break;
                }
            }
            // The first read of the packet itself, reached only when the record shows a live,
            // driver-allocated IRP. It is atomic because other threads may set or clear the
            // routine meanwhile.
            if (rule.empty() && __atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
                rule = "IRP_FREED_WHILE_IN_USE";
                problem = "still has a cancel routine set (it sits in a queue)";
            }
        }
    }
    if (!rule.empty()) {
        ReportViolation(rule, "IoFreeIrp on IRP " + PointerText(Irp) + ", which " + problem, Caller);
        return;
    }
    // ReleaseIrp takes state.lock itself, and the mutex is not recursive, so the guard above must
    // be out of scope by now.
    ReleaseIrp(Irp);
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock,
                                   const std::source_location& Caller)
{
    if (!CheckPassiveLevel("IoBuildDeviceIoControlRequest", Caller)) {
        return nullptr;
    }
    // The transfer method is the low two bits of the code: 0x222003 gives 3, METHOD_NEITHER.
    ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08X", IoControlCode);
        ReportViolation("DIRECT_IO_NOT_SUPPORTED",
                        std::string("IOCTL ") + code +
                            " uses METHOD_IN_DIRECT or METHOD_OUT_DIRECT, which needs MDLs; the platform has none yet",
                        Caller);
        return nullptr;
    }

    // The target's StackSize gives a location to each driver from the target down to the bottom of
    // its stack.
    PIRP irp = AllocatePacket(DeviceObject->StackSize, IrpOrigin::Built, OutputBufferLength, Caller);
    if (irp == nullptr) {
        return nullptr;
    }
    // The next location is filled in, not the current one: the target finds it as its own current
    // location after IoCallDriver.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;

    if (method == METHOD_BUFFERED) {
        // One system buffer serves both directions: the input is copied in,
        // and on success the driver's output is copied back at completion.
        ULONG length = std::max(InputBufferLength, OutputBufferLength);
        // With 16 bytes in and 64 out, one 64-byte buffer is allocated. When both lengths are zero
        // there is none, and SystemBuffer and Flags keep the zeros from initialisation.
        if (length != 0) {
            PVOID buffer = Kernel::Current().GetPool().Allocate(false, length, kSystemBufferTag, false, Caller);
            if (buffer == nullptr) {
                // No system buffer is attached yet, so releasing the packet undoes everything done
                // so far.
                ReleaseIrp(irp);
                return nullptr;
            }
            if (InputBuffer != nullptr && InputBufferLength != 0) {
                std::memcpy(buffer, InputBuffer, InputBufferLength);
            }
            irp->AssociatedIrp.SystemBuffer = buffer;
            // IRP_DEALLOCATE_BUFFER hands the system buffer to the completion code, so the caller
            // must not free it.
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (OutputBuffer != nullptr && OutputBufferLength != 0) {
                // Asks completion to copy the system buffer to UserBuffer; it is left out when the
                // caller gave nowhere to put output.
                irp->Flags |= IRP_INPUT_OPERATION;
                irp->UserBuffer = OutputBuffer;
            }
        }
    } else {
        // METHOD_NEITHER copies nothing: the driver gets the caller's own pointers, which must
        // stay valid until the request completes.
        stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
    }
    SetRequestor(irp, Event, IoStatusBlock);
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock,
                                  const std::source_location& Caller)
{
    if (!CheckPassiveLevel("IoBuildSynchronousFsdRequest", Caller)) {
        return nullptr;
    }
    bool transfer = MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE;
    // Checked before anything is allocated. The accepted codes also fit in a UCHAR, so the
    // narrowing cast further down loses nothing.
    if (!transfer && MajorFunction != IRP_MJ_FLUSH_BUFFERS && MajorFunction != IRP_MJ_SHUTDOWN &&
        MajorFunction != IRP_MJ_PNP && MajorFunction != IRP_MJ_POWER) {
        ReportViolation("INVALID_MAJOR_FUNCTION",
                        "IoBuildSynchronousFsdRequest takes IRP_MJ_READ, WRITE, FLUSH_BUFFERS, SHUTDOWN, PNP or "
                        "POWER, not major function " +
                            std::to_string(MajorFunction),
                        Caller);
        return nullptr;
    }

    // Requests that move no data record an output length of zero, whatever Length says.
    PIRP irp = AllocatePacket(DeviceObject->StackSize, IrpOrigin::Built, transfer ? Length : 0, Caller);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = static_cast<UCHAR>(MajorFunction);

    if (transfer) {
        // Read and Write share a layout.
        stack->Parameters.Read.Length = Length;
        // Without an offset, ByteOffset keeps the zero from initialisation.
        if (StartingOffset != nullptr) {
            stack->Parameters.Read.ByteOffset = *StartingOffset;
        }
        // Only a device with DO_BUFFERED_IO gets a system buffer, and a zero-length transfer goes
        // without one.
        if ((DeviceObject->Flags & DO_BUFFERED_IO) != 0 && Length != 0) {
            PVOID buffer = Kernel::Current().GetPool().Allocate(false, Length, kSystemBufferTag, false, Caller);
            if (buffer == nullptr) {
                ReleaseIrp(irp);
                return nullptr;
            }
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (MajorFunction == IRP_MJ_WRITE) {
                // A write copies its data in now, so the driver works on a snapshot of Buffer; a
                // read instead sets the flag that has the result copied out at completion.
                std::memcpy(buffer, Buffer, Length);
            } else {
                irp->Flags |= IRP_INPUT_OPERATION;
            }
        }
        // For a buffered read this is where the result is copied; without DO_BUFFERED_IO it is how
        // the driver finds the caller's memory.
        irp->UserBuffer = Buffer;
    }
    SetRequestor(irp, Event, IoStatusBlock);
    return irp;
}
