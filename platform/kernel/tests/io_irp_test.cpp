// IRPs down and up a device stack: completion routines and their order,
// STATUS_MORE_PROCESSING_REQUIRED, PendingReturned, the buffers the I/O
// manager builds and copies back, and the completion rules the verifier keeps.
#include "io_test_support.h"

#include "clock.h"
#include "pool.h"

#include <gmock/gmock.h>

#include <array>
#include <cstring>

namespace {

using iotest::Complete;
using iotest::ExtensionOf;
using iotest::SkipDown;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What a completion routine saw.
struct Seen {
    // Handlers push entries with only this label, so the other three fields keep their defaults.
    // Only RecordingRoutine fills in all four.
    std::string who;
    PDEVICE_OBJECT device = nullptr;
    bool pendingReturned = false;
    KIRQL irql = PASSIVE_LEVEL;

    // ElementsAre compares with this, so a label-only expectation such as Seen{"bottom"} also
    // demands a null device, no pending flag and PASSIVE_LEVEL.
    bool operator==(const Seen&) const = default;
};

// Lets gtest print readable entries when a match fails. KIRQL is a character type, so without the
// cast to int the level would come out as a raw character.
std::ostream& operator<<(std::ostream& out, const Seen& seen)
{
    return out << seen.who << " device=" << seen.device << " pending=" << seen.pendingReturned
               << " irql=" << int(seen.irql);
}

// What one RecordingRoutine call works from. Its address travels as the Context pointer, so it
// must stay valid and in place until the IRP has passed the routine.
struct RoutineContext {
    std::vector<Seen>* log;
    std::string who;
    NTSTATUS result = STATUS_CONTINUE_COMPLETION;
    // Optional event, set once the entry is in the log, for a dispatch handler that waits for the
    // IRP to return.
    PKEVENT signal = nullptr;
};

// Shared completion routine: it logs what it was given, wakes a waiter if there is one, and
// answers with the result stored in its context. That result decides whether the walk up the stack
// goes on or stops here.
NTSTATUS RecordingRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    auto context = static_cast<RoutineContext*>(Context);
    context->log->push_back({context->who, DeviceObject, Irp->PendingReturned != FALSE, KeGetCurrentIrql()});
    if (context->signal != nullptr) {
        KeSetEvent(context->signal, IO_NO_INCREMENT, FALSE);
    }
    // A routine that lets completion continue must pass the pending mark on to its own stack
    // location, or the drivers above would not learn of it. A routine that stops the walk must
    // not: the middle device below waits and returns a final status, and the owner routine at the
    // top has no location of its own to mark.
    if (context->result != STATUS_MORE_PROCESSING_REQUIRED && Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    return context->result;
}

class IoIrpTest : public iotest::IoFixture {
protected:
    // Forwards with a copied stack location and a recording completion routine.
    iotest::Handler ForwardWithRoutine(const std::string& who)
    {
        // The two fields left out take their defaults, so this routine lets completion continue
        // and signals nothing.
        contexts.push_back({&log, who});
        RoutineContext* context = &contexts.back();
        // The lambda captures the address of the context, not a copy. That works because push_back
        // on a deque leaves references to existing elements valid, however many contexts follow.
        return [context](PDEVICE_OBJECT device, PIRP irp) {
            // The copy has to come first. It resets the control flags of the next location, so a
            // routine set before it would be lost.
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, RecordingRoutine, context, TRUE, TRUE, TRUE);
            return IoCallDriver(ExtensionOf(device)->lower, irp);
        };
    }

    // An IRP the test owns, with its own routine at the top that takes it back.
    PIRP AllocateOwnedIrp(PDEVICE_OBJECT target)
    {
        // There is one location for each device and none for the sender. The owner's routine
        // therefore sits in the top device's location, and it is called with a null device,
        // because no driver's location lies above it.
        PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
        // The major function picks the dispatch entry. An IRP from IoAllocateIrp has no request
        // filled in, so the sender has to do it.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        // Stopping the walk at the very top keeps the I/O manager from finishing the IRP. The test
        // can then still read IoStatus and must free the IRP itself.
        contexts.push_back({&log, "owner", STATUS_MORE_PROCESSING_REQUIRED});
        IoSetCompletionRoutine(irp, RecordingRoutine, &contexts.back(), TRUE, TRUE, TRUE);
        return irp;
    }

    std::vector<Seen> log;
    // A deque rather than a vector, because handlers and IRPs hold pointers to its elements while
    // more are added.
    std::deque<RoutineContext> contexts;
};

TEST_F(IoIrpTest, CompletionRoutinesRunBottomUpAtDispatchLevelWithTheDeviceOfTheirSetter)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"Stack");
    PDEVICE_OBJECT bottom = AddDevice(driver, [&](PDEVICE_OBJECT, PIRP irp) {
        log.push_back({"bottom completes"});
        return Complete(irp, STATUS_SUCCESS);
    });
    PDEVICE_OBJECT middle = AddDevice(driver, ForwardWithRoutine("middle"), bottom);
    // Naming bottom is enough: attaching always goes on top of the whole stack, so this device
    // lands above middle. The StackSize of 3 confirms it; attached directly to bottom it would be
    // 2.
    PDEVICE_OBJECT top = AddDevice(driver, ForwardWithRoutine("top"), bottom);
    ASSERT_EQ(top->StackSize, 3);

    PIRP irp = AllocateOwnedIrp(top);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);

    // Each routine is stored in the location of the device below its setter, yet it receives the
    // setter: middle's routine lies in bottom's location and still gets middle. The first entry
    // comes from the handler, so its device and IRQL are only defaults. The routines see
    // DISPATCH_LEVEL although the IRP was sent and completed at PASSIVE_LEVEL.
    EXPECT_THAT(log, ElementsAre(Seen{"bottom completes"}, Seen{"middle", middle, false, DISPATCH_LEVEL},
                                 Seen{"top", top, false, DISPATCH_LEVEL},
                                 Seen{"owner", nullptr, false, DISPATCH_LEVEL}));
    IoFreeIrp(irp);
    EXPECT_EQ(kernel.Io().LiveIrpCount(), 0u);
}

// The middle device forwards, stops the completion with
// STATUS_MORE_PROCESSING_REQUIRED, then finishes the IRP itself: the routines
// above it run only when it completes the IRP again.
class IoMoreProcessingTest : public IoIrpTest, public ::testing::WithParamInterface<bool> {};

// Runs the same stack with the bottom completing inside the call or later from a timer DPC. Both
// runs must give the same order and the same final IRP; only the pending flag seen by middle's
// routine differs.
TEST_P(IoMoreProcessingTest, TheWalkStopsUntilTheOwnerCompletesAgain)
{
    const bool bottomPends = GetParam();
    PDRIVER_OBJECT driver = LoadTestDriver(u"Stack");
    PIRP held = nullptr;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    // The DPC gets the address of held, not its value, because held is still null here and is
    // filled in only when the bottom handler runs.
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) { Complete(*static_cast<PIRP*>(context), STATUS_SUCCESS, 5); },
        &held);

    PDEVICE_OBJECT bottom = AddDevice(driver, [&](PDEVICE_OBJECT, PIRP irp) {
        log.push_back({"bottom"});
        if (!bottomPends) {
            return Complete(irp, STATUS_SUCCESS, 5);
        }
        // The mark has to be set while the handler still has the IRP, and it must go together with
        // returning STATUS_PENDING.
        IoMarkIrpPending(irp);
        held = irp;
        LARGE_INTEGER due;
        // A negative due time is relative to now, so the timer fires ten milliseconds after the
        // handler arms it.
        due.QuadPart = -10 * platform::Clock::kMillisecond;
        KeSetTimer(&timer, due, &dpc);
        return STATUS_PENDING;
    });
    contexts.push_back({&log, "middle", STATUS_MORE_PROCESSING_REQUIRED});
    RoutineContext* middleContext = &contexts.back();
    PDEVICE_OBJECT middle = AddDevice(
        driver,
        [&](PDEVICE_OBJECT device, PIRP irp) {
            // The event lives on this handler's stack. That holds because the handler does not
            // return before the routine has run: either inside IoCallDriver, or before the wait
            // below ends.
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            middleContext->signal = &event;
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, RecordingRoutine, middleContext, TRUE, TRUE, TRUE);
            NTSTATUS status = IoCallDriver(ExtensionOf(device)->lower, irp);
            // STATUS_PENDING means the routine may not have run yet. Nothing else in this test
            // moves the clock, so the timer has to expire during this wait. The final status is
            // then in the IRP, since the call returned only STATUS_PENDING.
            if (status == STATUS_PENDING) {
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
                status = irp->IoStatus.Status;
            }
            log.push_back({"middle has it back"});
            // After STATUS_MORE_PROCESSING_REQUIRED the current location is again that of the
            // driver whose routine stopped the walk, so the handler can go on using the IRP as its
            // own.
            EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, device);
            // The bottom reported 5 and this adds 2, so the owner must see 7. That shows a change
            // made while the IRP is held reaches the drivers above.
            irp->IoStatus.Information += 2;
            // Resumes the walk above middle. The IRP belongs to others from here on, which is why
            // the status to return was saved in a local beforehand.
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        },
        bottom);
    PDEVICE_OBJECT top = AddDevice(driver, ForwardWithRoutine("top"), bottom);

    PIRP irp = AllocateOwnedIrp(top);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);

    // Middle waited and returned a final status without marking its own location, so top's routine
    // sees no pending even when the bottom pended.
    EXPECT_THAT(log, ElementsAre(Seen{"bottom"}, Seen{"middle", middle, bottomPends, DISPATCH_LEVEL},
                                 Seen{"middle has it back"}, Seen{"top", top, false, DISPATCH_LEVEL},
                                 Seen{"owner", nullptr, false, DISPATCH_LEVEL}));
    EXPECT_EQ(irp->IoStatus.Information, 7u);
    IoFreeIrp(irp);
}

INSTANTIATE_TEST_SUITE_P(BottomCompletes, IoMoreProcessingTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Later" : "AtOnce"; });

// Pending moves up the stack: through a location without a routine by
// itself, and into a routine as Irp->PendingReturned.
class IoPendingReturnedTest : public IoIrpTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IoPendingReturnedTest, PendingReturnedReachesTheRoutinesAbove)
{
    const bool bottomPends = GetParam();
    PDRIVER_OBJECT driver = LoadTestDriver(u"Stack");
    PIRP held = nullptr;
    PDEVICE_OBJECT bottom = AddDevice(driver, [&](PDEVICE_OBJECT, PIRP irp) {
        if (!bottomPends) {
            return Complete(irp, STATUS_SUCCESS);
        }
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    // Copies its location down but sets no routine.
    PDEVICE_OBJECT middle = AddDevice(
        driver,
        [](PDEVICE_OBJECT device, PIRP irp) {
            // With no routine here, no driver code can pass the pending mark on. The I/O manager
            // has to carry it from bottom's location into middle's, or top's routine would see
            // false.
            IoCopyCurrentIrpStackLocationToNext(irp);
            return IoCallDriver(ExtensionOf(device)->lower, irp);
        },
        bottom);
    // Attached above middle, so top's routine is stored in middle's location, the one that
    // receives the carried mark.
    PDEVICE_OBJECT top = AddDevice(driver, ForwardWithRoutine("top"), middle);

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    ULONG value = 0;
    // A built request is finished by the I/O manager: it writes iosb, sets the event and frees the
    // IRP. Hence there is no owner routine and no IoFreeIrp, and the live count must be zero at
    // the end.
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS), top,
                                             &value, sizeof(value), nullptr, 0, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    NTSTATUS status = IoCallDriver(top, irp);

    // While the bottom holds the IRP, no routine may have run and the event must be clear. The
    // test then completes the IRP itself, from outside any dispatch routine.
    if (bottomPends) {
        EXPECT_EQ(status, STATUS_PENDING);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        EXPECT_TRUE(log.empty());
        Complete(held, STATUS_SUCCESS);
    } else {
        EXPECT_EQ(status, STATUS_SUCCESS);
    }
    EXPECT_THAT(log, ElementsAre(Seen{"top", top, bottomPends, DISPATCH_LEVEL}));
    EXPECT_NE(KeReadStateEvent(&event), 0);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(kernel.Io().LiveIrpCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bottom, IoPendingReturnedTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pends" : "CompletesAtOnce"; });

// METHOD_BUFFERED: the caller's output buffer receives exactly Information
// bytes of the system buffer, and nothing when the request failed.
struct CopyBackCase {
    const char* name;
    NTSTATUS status;
    ULONG_PTR information;
    // Bytes expected in the caller's buffer. It differs from information only in the error case,
    // where 8 are reported and 0 copied.
    size_t copied;
};

// Makes gtest show the case name instead of a dump of the structure's bytes.
void PrintTo(const CopyBackCase& param, std::ostream* out)
{
    *out << param.name;
}

class IoBufferedCopyBackTest : public IoIrpTest, public ::testing::WithParamInterface<CopyBackCase> {};

TEST_P(IoBufferedCopyBackTest, CopiesInformationBytesOnlyUnlessTheRequestFailed)
{
    const CopyBackCase& param = GetParam();
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
    PDRIVER_OBJECT driver = LoadTestDriver(u"Buffered");
    PDEVICE_OBJECT device = AddDevice(driver, [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(stack->Parameters.DeviceIoControl.IoControlCode, code);
        EXPECT_EQ(stack->Parameters.DeviceIoControl.InputBufferLength, 4u);
        EXPECT_EQ(stack->Parameters.DeviceIoControl.OutputBufferLength, 16u);
        // METHOD_BUFFERED uses one system buffer for both directions, sized for the longer one,
        // here 16 bytes. The input must therefore be checked before the memset overwrites it.
        auto buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        EXPECT_EQ(std::memcmp(buffer, "\x01\x02\x03\x04", 4), 0);
        // The driver writes the whole buffer but reports only `information` bytes.
        std::memset(buffer, 0x11, 16);
        return Complete(irp, param.status, param.information);
    });

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    UCHAR input[4] = {1, 2, 3, 4};
    std::array<UCHAR, 16> output;
    // A fill value that neither the input nor the driver writes, so every byte left alone by the
    // copy back can be recognised.
    output.fill(0xAA);
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, input, sizeof(input), output.data(), output.size(), FALSE,
                                             &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device, irp), param.status);

    // With information 4 and success, bytes 0 to 3 must be 0x11 and bytes 4 to 15 must still be
    // 0xAA.
    for (size_t i = 0; i < output.size(); ++i) {
        EXPECT_EQ(output[i], i < param.copied ? 0x11 : 0xAA) << "byte " << i;
    }
    EXPECT_EQ(iosb.Status, param.status);
    // The status block receives Information unchanged even on failure: the error case reports 8
    // although nothing was copied.
    EXPECT_EQ(iosb.Information, param.information);
    EXPECT_NE(KeReadStateEvent(&event), 0);
    // The system buffer has to be released on each path, including the failed request that copies
    // nothing back.
    EXPECT_EQ(kernel.GetPool().OutstandingCount(platform::MakeTag("IrpB")), 0u);
}

// STATUS_BUFFER_OVERFLOW is a warning: NT_SUCCESS is false for it, but NT_ERROR is false too. This
// case fails if the copy back is made to depend on NT_SUCCESS.
INSTANTIATE_TEST_SUITE_P(
    Completions, IoBufferedCopyBackTest,
    ::testing::Values(CopyBackCase{"SuccessCopiesInformation", STATUS_SUCCESS, 4, 4},
                      CopyBackCase{"SuccessWithNothingCopiesNothing", STATUS_SUCCESS, 0, 0},
                      CopyBackCase{"WarningStillCopies", STATUS_BUFFER_OVERFLOW, 16, 16},
                      CopyBackCase{"ErrorCopiesNothing", STATUS_INVALID_PARAMETER, 8, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(IoIrpTest, InformationBeyondTheOutputBufferIsCaughtAndClipped)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"Buffered");
    PDEVICE_OBJECT device = AddDevice(driver, [](PDEVICE_OBJECT, PIRP irp) {
        // Writing 8 bytes fits, because the system buffer is sized for the 8 input bytes and not
        // for the 2 output bytes. Only the reported count is too large.
        std::memset(irp->AssociatedIrp.SystemBuffer, 0x22, 8);
        return Complete(irp, STATUS_SUCCESS, 8);
    });
    IO_STATUS_BLOCK iosb{};
    std::array<UCHAR, 8> output{};
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 3, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                             device, output.data(), 8, output.data(), 2, FALSE, nullptr, &iosb);
    // While a capture is in scope, a violation is counted instead of ending the process, so it has
    // to exist before the call that breaks the rule.
    platform::ViolationCapture capture;
    IoCallDriver(device, irp);
    EXPECT_EQ(capture.Count("INFORMATION_EXCEEDS_OUTPUT_BUFFER"), 1u);
    // 8 bytes were reported but the output length is 2, so the copy stops after output[1] and
    // output[2] keeps its zero.
    EXPECT_EQ(output[1], 0x22);
    EXPECT_EQ(output[2], 0x00);
}

TEST_F(IoIrpTest, MethodNeitherPassesTheCallersBuffersAndDirectMethodsAreRefused)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"Neither");
    UCHAR input[4] = {};
    UCHAR output[4] = {};
    PDEVICE_OBJECT device = AddDevice(driver, [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // The TRUE passed for the internal flag when the request is built turns it into an
        // internal device control.
        EXPECT_EQ(stack->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
        EXPECT_EQ(stack->Parameters.DeviceIoControl.Type3InputBuffer, input);
        EXPECT_EQ(irp->UserBuffer, output);
        EXPECT_EQ(irp->AssociatedIrp.SystemBuffer, nullptr);
        // Information is only a number here. With no system buffer there is nothing to copy back,
        // and the value still reaches iosb.
        return Complete(irp, STATUS_SUCCESS, 4);
    });
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 4, METHOD_NEITHER, FILE_ANY_ACCESS), device,
                                             input, sizeof(input), output, sizeof(output), TRUE, nullptr, &iosb);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4u);

    platform::ViolationCapture capture;
    // Each refused method returns null and reports one violation, two in all. No IRP comes into
    // being, so there is nothing to free.
    for (ULONG method : {METHOD_IN_DIRECT, METHOD_OUT_DIRECT}) {
        EXPECT_EQ(IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 5, method, FILE_ANY_ACCESS), device,
                                                input, sizeof(input), output, sizeof(output), FALSE, nullptr, &iosb),
                  nullptr);
    }
    EXPECT_EQ(capture.Count("DIRECT_IO_NOT_SUPPORTED"), 2u);
}

// IoBuildSynchronousFsdRequest: a device with DO_BUFFERED_IO gets a system
// buffer (filled for a write, copied back for a read); others the caller's buffer.
struct FsdCase {
    const char* name;
    ULONG major;
    bool buffered;
};

void PrintTo(const FsdCase& param, std::ostream* out)
{
    *out << param.name;
}

class IoFsdRequestTest : public IoIrpTest, public ::testing::WithParamInterface<FsdCase> {};

TEST_P(IoFsdRequestTest, BuffersFollowTheDevice)
{
    const FsdCase& param = GetParam();
    PDRIVER_OBJECT driver = LoadTestDriver(u"Fsd");
    std::array<UCHAR, 8> data;
    data.fill(0x33);
    PDEVICE_OBJECT device = AddDevice(driver, [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(stack->MajorFunction, param.major);
        // Read is checked for writes as well, because the read and write parameters have the same
        // layout in the union.
        EXPECT_EQ(stack->Parameters.Read.Length, data.size());
        EXPECT_EQ(stack->Parameters.Read.ByteOffset.QuadPart, 512);
        // UserBuffer names the caller's buffer even for a buffered device, where the copy back of
        // a read needs it as its target.
        EXPECT_EQ(irp->UserBuffer, data.data());
        auto buffer = static_cast<PUCHAR>(param.buffered ? irp->AssociatedIrp.SystemBuffer : irp->UserBuffer);
        // With buffering the driver must see a different address from the caller's; without it,
        // the very same one.
        EXPECT_EQ(param.buffered, buffer != data.data());
        if (param.major == IRP_MJ_WRITE) {
            EXPECT_EQ(buffer[0], 0x33);
        } else {
            std::memset(buffer, 0x44, 3);
        }
        return Complete(irp, STATUS_SUCCESS, 3);
    });
    // The flag must be set before the request is built, because that is when the choice between a
    // system buffer and the caller's buffer is made.
    if (param.buffered) {
        device->Flags |= DO_BUFFERED_IO;
    }

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset;
    offset.QuadPart = 512;
    PIRP irp = IoBuildSynchronousFsdRequest(param.major, device, data.data(), data.size(), &offset, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 3u);
    // The driver wrote and reported 3 bytes, so data[2] is changed and data[3] keeps its fill,
    // whether the bytes were copied back or written in place.
    if (param.major == IRP_MJ_READ) {
        EXPECT_EQ(data[2], 0x44);
        EXPECT_EQ(data[3], 0x33);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, IoFsdRequestTest,
                         ::testing::Values(FsdCase{"BufferedRead", IRP_MJ_READ, true},
                                           FsdCase{"BufferedWrite", IRP_MJ_WRITE, true},
                                           FsdCase{"PlainRead", IRP_MJ_READ, false},
                                           FsdCase{"PlainWrite", IRP_MJ_WRITE, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(IoIrpTest, CompletionRoutineExKeepsTheDriverUntilItRan)
{
    // The lower driver holds the IRP; the upper driver forwards it with an Ex
    // routine, then unloads before the IRP comes back.
    PDRIVER_OBJECT lowerDriver = LoadTestDriver(u"Lower");
    PIRP held = nullptr;
    PDEVICE_OBJECT lower = AddDevice(lowerDriver, [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    PDRIVER_OBJECT upperDriver = LoadTestDriver(u"Upper");
    contexts.push_back({&log, "upper"});
    RoutineContext* context = &contexts.back();
    PDEVICE_OBJECT upper = AddDevice(
        upperDriver,
        [context](PDEVICE_OBJECT device, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            // Unlike the plain call, this one can fail and so returns a status. It is given the
            // device because it keeps that device and its driver alive until the routine has run.
            NTSTATUS status = IoSetCompletionRoutineEx(device, irp, RecordingRoutine, context, TRUE, TRUE, TRUE);
            EXPECT_EQ(status, STATUS_SUCCESS);
            return IoCallDriver(ExtensionOf(device)->lower, irp);
        },
        lower);

    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 6, METHOD_NEITHER, FILE_ANY_ACCESS), upper,
                                             nullptr, 0, nullptr, 0, FALSE, nullptr, &iosb);
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);

    // Unloading takes the driver off the loaded list at once, but the driver and its device stay
    // registered because the routine set above is still outstanding.
    kernel.Io().UnloadDriver(upperDriver);
    EXPECT_THAT(kernel.Io().LoadedDrivers(), ElementsAre(lowerDriver));
    EXPECT_TRUE(kernel.Objects().IsRegistered(upperDriver));
    EXPECT_TRUE(kernel.Objects().IsRegistered(upper));

    // The walk calls upper's routine with the device that was already deleted by the unload. Only
    // after the routine returns does the last hold go, and the driver object with it.
    Complete(held, STATUS_SUCCESS);
    EXPECT_THAT(log, ElementsAre(Seen{"upper", upper, true, DISPATCH_LEVEL}));
    EXPECT_FALSE(kernel.Objects().IsRegistered(upperDriver));
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
}

TEST_F(IoIrpTest, CompletionRoutineExFailsWhenItsContextCannotBeAllocated)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"LowMemory");
    PDEVICE_OBJECT device = AddDevice(driver, [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); });
    PIRP irp = IoAllocateIrp(2, FALSE);
    // Makes the allocation behind the Ex routine fail. The null context passed below does no harm,
    // since the IRP is not sent and the routine does not run.
    kernel.GetPool().FailAllocationsWithTag(platform::MakeTag("IoCx"), 1);
    EXPECT_EQ(IoSetCompletionRoutineEx(device, irp, RecordingRoutine, nullptr, TRUE, TRUE, TRUE),
              STATUS_INSUFFICIENT_RESOURCES);
    IoFreeIrp(irp);
}

//
// Completion rules.
//

TEST_F(IoIrpTest, SecondCompletionAfterTheFirstFreedTheIrpIsCaught)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"Twice");
    PDEVICE_OBJECT device = AddDevice(driver, [](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        // The first completion finished and freed the built IRP.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // The status is a literal because the IRP is gone by now and cannot be read for it.
        return STATUS_SUCCESS;
    });
    // Shared by the captured run and the death test. The local iosb lasts long enough because the
    // device completes the request inside the call.
    auto send = [&] {
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 7, METHOD_NEITHER, FILE_ANY_ACCESS),
                                                 device, nullptr, 0, nullptr, 0, FALSE, nullptr, &iosb);
        IoCallDriver(device, irp);
    };
    {
        platform::ViolationCapture capture;
        send();
        EXPECT_EQ(capture.Count("MULTIPLE_IRP_COMPLETE_REQUESTS"), 1u);
    }
    // Runs outside the capture's scope, so the violation ends the process. gtest runs it in a
    // child process and matches the message, which must also name this file as the caller.
    EXPECT_DEATH(send(), "VERIFIER: MULTIPLE_IRP_COMPLETE_REQUESTS: IRP .* was completed again after its completion "
                         "freed it \\[caller: .*io_irp_test.cpp");
}

// A completion routine that completes the IRP itself must return
// STATUS_MORE_PROCESSING_REQUIRED; going on would complete it twice.
TEST_F(IoIrpTest, CompletionRoutineThatCompletesAndContinuesIsCaught)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"Twice");
    PDEVICE_OBJECT bottom = AddDevice(driver, [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); });
    PDEVICE_OBJECT top = AddDevice(
        driver,
        [](PDEVICE_OBJECT device, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(
                irp,
                [](PDEVICE_OBJECT, PIRP irp, PVOID) -> NTSTATUS {
                    IoCompleteRequest(irp, IO_NO_INCREMENT);
                    // STATUS_SUCCESS has the same value as STATUS_CONTINUE_COMPLETION, so this
                    // tells the I/O manager to go on with an IRP that was already completed.
                    return STATUS_SUCCESS;
                },
                nullptr, TRUE, TRUE, TRUE);
            return IoCallDriver(ExtensionOf(device)->lower, irp);
        },
        bottom);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 8, METHOD_NEITHER, FILE_ANY_ACCESS), top,
                                             nullptr, 0, nullptr, 0, FALSE, nullptr, &iosb);
    platform::ViolationCapture capture;
    IoCallDriver(top, irp);
    EXPECT_EQ(capture.Count("MULTIPLE_IRP_COMPLETE_REQUESTS"), 1u);
    EXPECT_EQ(kernel.Io().LiveIrpCount(), 0u);
}

// One broken rule per case, each in a fresh stack: the violation is
// reported once and the test goes on.
struct RuleCase {
    const char* name;
    // Name the verifier must report, compared both with the count and with the first violation
    // captured.
    const char* rule;
    // Sets up what the bottom device does with the IRP; returns its status.
    std::function<NTSTATUS(PIRP)> bottom;
};

void PrintTo(const RuleCase& param, std::ostream* out)
{
    *out << param.name;
}

class IoCompletionRuleTest : public IoIrpTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(IoCompletionRuleTest, IsReportedOnce)
{
    const RuleCase& param = GetParam();
    PDRIVER_OBJECT driver = LoadTestDriver(u"Rules");
    PDEVICE_OBJECT device = AddDevice(driver, [&](PDEVICE_OBJECT, PIRP irp) { return param.bottom(irp); });
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 9, METHOD_NEITHER, FILE_ANY_ACCESS), device,
                                             nullptr, 0, nullptr, 0, FALSE, nullptr, &iosb);
    // Has to cover the clock step as well as the call, because one case completes its IRP only
    // when the timer fires.
    platform::ViolationCapture capture;
    IoCallDriver(device, irp);
    // Whatever the bottom left due (a completion from a timer) happens now.
    kernel.GetClock().AdvanceMs(1);
    // Reported once, and first (what follows from it may break other rules).
    EXPECT_EQ(capture.Count(param.rule), 1u);
    // An ASSERT, so that front() is not called on an empty list when nothing was reported.
    ASSERT_FALSE(capture.Violations().empty());
    EXPECT_EQ(capture.Violations().front().rule, param.rule);
    EXPECT_EQ(kernel.Io().LiveIrpCount(), 0u);
    // Must hold even for the case whose handler returns at DISPATCH_LEVEL, so the level has to be
    // restored after the report.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Only its address matters: it gives a completed IRP a cancel routine that is not null.
VOID UnusedCancelRoutine(PDEVICE_OBJECT, PIRP) {}

INSTANTIATE_TEST_SUITE_P(
    Rules, IoCompletionRuleTest,
    ::testing::Values(
        RuleCase{"CompletedWithStatusPending", "IRP_COMPLETED_WITH_STATUS_PENDING",
                 [](PIRP irp) {
                     // With the mark set, returning STATUS_PENDING is correct, which leaves the
                     // status stored in the IRP as the only broken rule.
                     IoMarkIrpPending(irp);
                     Complete(irp, STATUS_PENDING);
                     return STATUS_PENDING;
                 }},
        RuleCase{"CompletedWithCancelRoutineSet", "CANCEL_STATE_IN_COMPLETED_IRP",
                 [](PIRP irp) {
                     IoSetCancelRoutine(irp, UnusedCancelRoutine);
                     return Complete(irp, STATUS_SUCCESS);
                 }},
        RuleCase{"CompletedAboveDispatchLevel", "IRQL_NOT_LESS_OR_EQUAL",
                 [](PIRP irp) {
                     // The level stays raised until the lambda is left, so it covers the
                     // completion. IoCompleteRequest may be called at DISPATCH_LEVEL at most.
                     platform::IrqlScope high(HIGH_LEVEL);
                     return Complete(irp, STATUS_SUCCESS);
                 }},
        RuleCase{"PendingWithoutMarkCompletedLater", "PENDING_NOT_MARKED",
                 [](PIRP irp) {
                     // Completed after the return, from a timer the test advances to.
                     static PIRP held;
                     // Timer, DPC and IRP pointer are static because they are used after this
                     // lambda has returned, and a DPC lambda without captures can still reach
                     // them.
                     static KTIMER timer;
                     static KDPC dpc;
                     held = irp;
                     KeInitializeTimer(&timer);
                     KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { Complete(held, STATUS_SUCCESS); },
                                     nullptr);
                     LARGE_INTEGER due;
                     // The smallest relative delay, 100 nanoseconds, so the one-millisecond step
                     // in the test body is enough to fire it.
                     due.QuadPart = -1;
                     KeSetTimer(&timer, due, &dpc);
                     return STATUS_PENDING;
                 }},
        RuleCase{"PendingWithoutMarkCompletedAlready", "PENDING_NOT_MARKED",
                 [](PIRP irp) {
                     Complete(irp, STATUS_SUCCESS);
                     return STATUS_PENDING;
                 }},
        RuleCase{"DispatchReturnsAtRaisedIrql", "IRQL_CHANGED_BY_DISPATCH",
                 [](PIRP irp) {
                     // Completing before the raise keeps the completion itself at a permitted
                     // level, so only the changed IRQL on return breaks a rule.
                     Complete(irp, STATUS_SUCCESS);
                     KIRQL old;
                     KeRaiseIrql(DISPATCH_LEVEL, &old);
                     return STATUS_SUCCESS;
                 }},
        RuleCase{"NoStackLocationLeft", "NO_MORE_IRP_STACK_LOCATIONS",
                 [](PIRP irp) {
                     // The IRP was built for a stack of one device, so its only location is
                     // already in use. The call must be refused before dispatch; otherwise this
                     // handler would call itself again.
                     NTSTATUS status = IoCallDriver(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
                     // The refused call leaves the IRP with the handler, which still has to
                     // complete it for the live count to return to zero.
                     Complete(irp, STATUS_SUCCESS);
                     return status;
                 }}),
    [](const auto& info) { return info.param.name; });

TEST_F(IoIrpTest, AllocatedIrpReachingTheTopWithoutItsOwnerIsCaught)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"Owner");
    PDEVICE_OBJECT device = AddDevice(driver, [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); });
    // Sent without a routine that stops the walk, so completion runs past the top with nobody
    // taking the IRP back. It is not freed there, which is why the test can still touch it and
    // frees it at the end.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    {
        platform::ViolationCapture capture;
        IoCallDriver(device, irp);
        EXPECT_EQ(capture.Count("ALLOCATED_IRP_COMPLETED_TO_TOP"), 1u);
        // And it cannot be completed once more.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        EXPECT_EQ(capture.Count("MULTIPLE_IRP_COMPLETE_REQUESTS"), 1u);
    }
    IoFreeIrp(irp);
}

TEST_F(IoIrpTest, SkippingWithoutAStackLocationOfOnesOwnIsCaught)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    platform::ViolationCapture capture;
    IoSkipCurrentIrpStackLocation(irp);
    EXPECT_EQ(capture.Count("SKIP_WITHOUT_STACK_LOCATION"), 1u);
    // A fresh IRP starts one past its last location, so with one location CurrentLocation is 2.
    // The refused skip must leave it there instead of moving it to 3.
    EXPECT_EQ(irp->CurrentLocation, 2);
    IoFreeIrp(irp);
}

// A driver that deletes its device while an IRP it forwarded is still below:
// the completion stops before it reaches the freed device.
TEST_F(IoIrpTest, CompletionUpToADeletedDeviceIsCaught)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"Early");
    PIRP held = nullptr;
    PDEVICE_OBJECT bottom = AddDevice(driver, [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    PDEVICE_OBJECT top = AddDevice(driver, ForwardWithRoutine("top"), bottom);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 10, METHOD_NEITHER, FILE_ANY_ACCESS), top,
                                             nullptr, 0, nullptr, 0, FALSE, nullptr, &iosb);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
    // IoDetachDevice takes the lower device, the one that top is attached to.
    IoDetachDevice(bottom);
    // Done before the delete because the extension belongs to the device. A null lower also tells
    // the unload routine that there is nothing to detach.
    ExtensionOf(top)->lower = nullptr;
    IoDeleteDevice(top);

    platform::ViolationCapture capture;
    Complete(held, STATUS_SUCCESS);
    EXPECT_EQ(capture.Count("IRP_COMPLETED_TO_DELETED_DEVICE"), 1u);
    // The walk has to stop before top's routine, whose device argument would be the deleted
    // device.
    EXPECT_TRUE(log.empty());
}

TEST_F(IoIrpTest, FreeingAnIrpALowerDriverStillHoldsIsCaught)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"Holder");
    PIRP held = nullptr;
    PDEVICE_OBJECT device = AddDevice(driver, [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    PIRP irp = AllocateOwnedIrp(device);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    {
        platform::ViolationCapture capture;
        // The refused free must leave the IRP intact, since the device completes it afterwards and
        // the test then frees it properly.
        IoFreeIrp(irp);
        EXPECT_EQ(capture.Count("IRP_FREED_WHILE_IN_USE"), 1u);
    }
    Complete(held, STATUS_SUCCESS);
    // Pending is true because the device marked its location. The owner's routine sees it but does
    // not mark the IRP again, as it stops the walk.
    EXPECT_THAT(log, ElementsAre(Seen{"owner", nullptr, true, DISPATCH_LEVEL}));
    IoFreeIrp(irp);
    {
        platform::ViolationCapture capture;
        IoFreeIrp(irp);
        EXPECT_EQ(capture.Count("IRP_FREED_TWICE"), 1u);
    }
}

TEST_F(IoIrpTest, ReusedIrpGoesDownAgain)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"Reuse");
    int calls = 0;
    PDEVICE_OBJECT device = AddDevice(driver, [&](PDEVICE_OBJECT, PIRP irp) {
        ++calls;
        return Complete(irp, STATUS_SUCCESS, calls);
    });
    PIRP irp = AllocateOwnedIrp(device);
    for (int round = 1; round <= 3; ++round) {
        if (round > 1) {
            // Resets the IRP for another trip and stores the given status, which is checked before
            // the next call can overwrite it. This is allowed only because the owner's routine
            // took the IRP back each time.
            IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
            EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            // The reset also drops the request and the routine, so both are set again as in
            // AllocateOwnedIrp. The last context is still the owner's, since nothing was added
            // after it.
            IoSetCompletionRoutine(irp, RecordingRoutine, &contexts.back(), TRUE, TRUE, TRUE);
        }
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
        // The device reports its call count, so rounds 1, 2 and 3 must give 1, 2 and 3; a stale
        // result from an earlier round would show up.
        EXPECT_EQ(irp->IoStatus.Information, static_cast<ULONG_PTR>(round));
    }
    EXPECT_EQ(log.size(), 3u);
    IoFreeIrp(irp);
}

}  // namespace
