// Cancelling IRPs, cancel-safe queues and remove locks, on one thread in
// virtual time.
#include "io_test_support.h"

#include "clock.h"

#include <gmock/gmock.h>

namespace {

using iotest::Complete;
using iotest::OwnedIrps;
using iotest::TestQueue;

// Checks who owns an IRP when it is cancelled, queued or removed, and how a remove lock counts its
// holders. The queue fixture routes each request from Send through its device's handler into a
// cancel-safe queue, from which a test then removes or cancels it. The completion results gathered
// in `owned` show whether the IRP came back once and with which status. The remove lock tests work
// on a bare lock and use the virtual clock to see whether a call waited.
class IoCancelTest : public iotest::IoFixture {
protected:
    void SetUp() override
    {
        driver = LoadTestDriver(u"Queue");
        queue.Initialize(false);
        device = AddDevice(driver, [this](PDEVICE_OBJECT, PIRP irp) {
            // IoCsqInsertIrp marks the IRP pending itself, so the handler has to return
            // STATUS_PENDING even when the IRP was cancelled earlier and is completed during this
            // very call.
            IoCsqInsertIrp(&queue.csq, irp, nextContext);
            return STATUS_PENDING;
        });
    }

    // Queues a fresh IRP through the device. The context, if there is one, must outlive the IRP's
    // stay in the queue, since the queue clears it on removal or cancel.
    PIRP Send(PIO_CSQ_IRP_CONTEXT context = nullptr)
    {
        PIRP irp = owned.Allocate(device);
        // Set before the call, because the handler runs inside IoCallDriver and reads it there.
        nextContext = context;
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
        return irp;
    }

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    TestQueue queue;
    PIO_CSQ_IRP_CONTEXT nextContext = nullptr;
    OwnedIrps owned;
};

struct CancelSeen {
    PDEVICE_OBJECT device;
    BOOLEAN cancel;
    KIRQL cancelIrql;
    KIRQL irql;
    PDRIVER_OBJECT charged;
};
// A cancel routine gets no context from the test, so what it saw goes through this global, which
// the test resets before cancelling.
CancelSeen g_cancelSeen;

VOID RecordingCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // Recorded before the lock is released, since the release drops the IRQL from DISPATCH_LEVEL
    // back to CancelIrql.
    g_cancelSeen = {DeviceObject, Irp->Cancel, Irp->CancelIrql, KeGetCurrentIrql(), platform::CurrentThread().Driver};
    // IoCancelIrp enters a cancel routine with the cancel spin lock held and leaves the release to
    // it. The IRP is completed after that, because completion calls into other drivers' routines.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    Complete(Irp, STATUS_CANCELLED);
}

TEST_F(IoCancelTest, CancelIrpCallsTheCancelRoutineHoldingTheCancelSpinLock)
{
    PIRP held = nullptr;
    // This device bypasses the queue, so the cancel routine is the test's own and not the one the
    // cancel-safe queue installs.
    PDEVICE_OBJECT plain = AddDevice(driver, [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, RecordingCancelRoutine);
        held = irp;
        return STATUS_PENDING;
    });
    PIRP irp = owned.Allocate(plain);
    EXPECT_EQ(IoCallDriver(plain, irp), STATUS_PENDING);

    g_cancelSeen = {};
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(g_cancelSeen.device, plain);
    EXPECT_TRUE(g_cancelSeen.cancel);
    // CancelIrql is the level to go back to, here the PASSIVE_LEVEL of the test, while the routine
    // itself runs at DISPATCH_LEVEL.
    EXPECT_EQ(g_cancelSeen.cancelIrql, PASSIVE_LEVEL);
    EXPECT_EQ(g_cancelSeen.irql, DISPATCH_LEVEL);
    // The test calls IoCancelIrp on no driver's behalf, yet the routine must run charged to the
    // driver that owns the device.
    EXPECT_EQ(g_cancelSeen.charged, driver);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(owned.completions, 1);
    EXPECT_EQ(owned.lastStatus, STATUS_CANCELLED);

    // Nothing left to call: the flag is set and IoCancelIrp says so.
    IoReuseIrp(irp, STATUS_SUCCESS);
    // IoReuseIrp has reset the IRP, so the Cancel flag seen below comes from this second call.
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    IoFreeIrp(irp);
}

TEST_F(IoCancelTest, QueuedIrpsArePendingAndLeaveInOrderWithCancelDisarmed)
{
    // Braced initializers are evaluated left to right, so the array holds the IRPs in the order
    // they were queued.
    PIRP irps[3] = {Send(), Send(), Send()};
    for (PIRP irp : irps) {
        EXPECT_NE(IoGetCurrentIrpStackLocation(irp)->Control & SL_PENDING_RETURNED, 0);
        EXPECT_NE(irp->CancelRoutine, nullptr);
    }
    for (PIRP irp : irps) {
        PIRP next = IoCsqRemoveNextIrp(&queue.csq, nullptr);
        EXPECT_EQ(next, irp);
        EXPECT_EQ(next->CancelRoutine, nullptr);
        // The cancel-safe queue keeps its own link in DriverContext[3] while it holds an IRP. It
        // must be null again once the IRP has left.
        EXPECT_EQ(next->Tail.Overlay.DriverContext[3], nullptr);
        Complete(next, STATUS_SUCCESS);
        // The pending mark made at insertion travels up with the completion and reaches the
        // sender's completion routine.
        EXPECT_TRUE(owned.lastPendingReturned);
    }
    EXPECT_EQ(IoCsqRemoveNextIrp(&queue.csq, nullptr), nullptr);
    for (PIRP irp : irps) {
        EXPECT_FALSE(IoCancelIrp(irp)) << "a removed IRP has no cancel routine";
        IoFreeIrp(irp);
    }
}

TEST_F(IoCancelTest, CancelOfAQueuedIrpCompletesItOnceAndClearsItsContext)
{
    IO_CSQ_IRP_CONTEXT context;
    PIRP irp = Send(&context);
    EXPECT_EQ(context.Irp, irp);
    EXPECT_EQ(context.Csq, &queue.csq);

    // This runs the cancel routine the queue installed, which takes the IRP out and hands it to
    // the queue's callback for cancelled IRPs. One cancelled and one completed IRP show that
    // nobody else completed it too.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(queue.completedCancelled, 1);
    EXPECT_EQ(owned.completions, 1);
    EXPECT_EQ(owned.lastStatus, STATUS_CANCELLED);
    EXPECT_EQ(context.Irp, nullptr);
    EXPECT_TRUE(queue.Empty());
    // The cleared context tells the queue that the IRP has gone, so a late removal gets null
    // instead of an IRP somebody else has completed.
    EXPECT_EQ(IoCsqRemoveIrp(&queue.csq, &context), nullptr);
    IoFreeIrp(irp);
}

TEST_F(IoCancelTest, RemovalByContextWinsOverALaterCancel)
{
    IO_CSQ_IRP_CONTEXT context;
    PIRP irp = Send(&context);
    EXPECT_EQ(IoCsqRemoveIrp(&queue.csq, &context), irp);
    EXPECT_EQ(context.Irp, nullptr);
    // Removal took the cancel routine away, so this sets the flag and nothing more. Completing the
    // IRP stays with the one who removed it.
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_EQ(queue.completedCancelled, 0);
    Complete(irp, STATUS_SUCCESS);
    EXPECT_EQ(owned.lastStatus, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

TEST_F(IoCancelTest, IrpCancelledBeforeInsertionGoesStraightToCompleteCanceled)
{
    IO_CSQ_IRP_CONTEXT context;
    PIRP irp = owned.Allocate(device);
    // The IRP has no cancel routine yet, so the call can only raise the flag. The insertion has to
    // notice it later.
    EXPECT_FALSE(IoCancelIrp(irp));
    nextContext = &context;
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);

    EXPECT_EQ(queue.inserted, 0);
    EXPECT_EQ(queue.completedCancelled, 1);
    EXPECT_EQ(owned.lastStatus, STATUS_CANCELLED);
    // Although the IRP never stayed in the queue, the handler returned STATUS_PENDING, and the
    // completion must agree with that.
    EXPECT_TRUE(owned.lastPendingReturned);
    EXPECT_EQ(context.Irp, nullptr);
    IoFreeIrp(irp);
}

TEST_F(IoCancelTest, InsertExPassesItsContextAndAFailureLeavesTheIrpWithTheCaller)
{
    TestQueue exQueue;
    exQueue.Initialize(true);
    IO_CSQ_IRP_CONTEXT context;
    int insertContext = 0;
    NTSTATUS inserted = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT exDevice = AddDevice(driver, [&](PDEVICE_OBJECT, PIRP irp) {
        inserted = IoCsqInsertIrpEx(&exQueue.csq, irp, &context, &insertContext);
        // After a failed insertion the IRP still belongs to the handler, which must complete it.
        // Returning STATUS_PENDING here would leave the sender waiting for ever.
        if (!NT_SUCCESS(inserted)) {
            return Complete(irp, inserted);
        }
        return STATUS_PENDING;
    });

    PIRP irp = owned.Allocate(exDevice);
    EXPECT_EQ(IoCallDriver(exDevice, irp), STATUS_PENDING);
    EXPECT_EQ(inserted, STATUS_SUCCESS);
    EXPECT_EQ(exQueue.lastInsertContext, &insertContext);
    EXPECT_EQ(IoCsqRemoveIrp(&exQueue.csq, &context), irp);
    Complete(irp, STATUS_SUCCESS);

    exQueue.insertResult = STATUS_INSUFFICIENT_RESOURCES;
    IoReuseIrp(irp, STATUS_SUCCESS);
    // IoReuseIrp clears the stack locations, so the major function and the completion routine have
    // to be set again before the second send.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, OwnedIrps::Back, &owned, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(exDevice, irp), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(inserted, STATUS_INSUFFICIENT_RESOURCES);
    // The failure came back directly from IoCallDriver, so the IRP must carry no pending mark. The
    // checks below make sure that no other trace of the queue stays on it either.
    EXPECT_FALSE(owned.lastPendingReturned);
    EXPECT_EQ(context.Irp, nullptr);
    EXPECT_EQ(irp->CancelRoutine, nullptr);
    EXPECT_EQ(irp->Tail.Overlay.DriverContext[3], nullptr);
    EXPECT_TRUE(exQueue.Empty());
    IoFreeIrp(irp);
}

//
// Remove locks.
//

class IoRemoveLockTest : public iotest::IoFixture {
protected:
    // The two zeros set no limit on how long the lock may be held or on the number of holders.
    void SetUp() override { IoInitializeRemoveLock(&lock, platform::MakeTag("RmLk"), 0, 0); }

    IO_REMOVE_LOCK lock;
    // Only the addresses of these two matter: they are the tags that tell one acquisition from
    // another.
    int holder = 0;
    int remover = 0;
};

TEST_F(IoRemoveLockTest, ReleaseAndWaitWaitsForAHolderReleasedFromATimerDpc)
{
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &holder), STATUS_SUCCESS);
    // IoCount starts at 1, so two acquisitions make it 3. The release with wait gives up the
    // remover's and the initial one, and the last 1 is the holder's, which the DPC releases.
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &remover), STATUS_SUCCESS);

    struct Release {
        PIO_REMOVE_LOCK lock;
        PVOID tag;
        LONGLONG at;
    } release{&lock, &holder, 0};
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto release = static_cast<Release*>(context);
            release->at = platform::Kernel::Current().GetClock().Now();
            IoReleaseRemoveLock(release->lock, release->tag);
        },
        &release);
    LARGE_INTEGER due;
    // A negative due time counts from now. Virtual time moves on to the timer while the call below
    // waits, so release and return both fall at exactly 5 ms.
    due.QuadPart = -5 * platform::Clock::kMillisecond;
    KeSetTimer(&timer, due, &dpc);

    IoReleaseRemoveLockAndWait(&lock, &remover);

    EXPECT_EQ(release.at, 5 * platform::Clock::kMillisecond);
    EXPECT_EQ(kernel.GetClock().Now(), 5 * platform::Clock::kMillisecond);
    EXPECT_TRUE(lock.Common.Removed);
    EXPECT_EQ(lock.Common.IoCount, 0);
    EXPECT_EQ(IoAcquireRemoveLock(&lock, &holder), STATUS_DELETE_PENDING);
    // The refused acquisition must not leave the count raised.
    EXPECT_EQ(lock.Common.IoCount, 0);
}

TEST_F(IoRemoveLockTest, ReleaseAndWaitWithNoOtherHolderReturnsAtOnce)
{
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &holder), STATUS_SUCCESS);
    IoReleaseRemoveLock(&lock, &holder);
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &remover), STATUS_SUCCESS);
    IoReleaseRemoveLockAndWait(&lock, &remover);
    // The clock has not moved, which shows that the call did not wait.
    EXPECT_EQ(kernel.GetClock().Now(), 0);
    EXPECT_EQ(lock.Common.IoCount, 0);
}

// One way to misuse a remove lock. `name` becomes part of the test's name, and `rule` is the
// single violation that `misuse` must cause.
struct ImbalanceCase {
    const char* name;
    const char* rule;
    std::function<void(PIO_REMOVE_LOCK, PVOID)> misuse;
};

// GoogleTest finds this by its name and prints the case by it instead of dumping the bytes of the
// struct.
void PrintTo(const ImbalanceCase& param, std::ostream* out)
{
    *out << param.name;
}

class IoRemoveLockImbalanceTest : public IoRemoveLockTest, public ::testing::WithParamInterface<ImbalanceCase> {};

TEST_P(IoRemoveLockImbalanceTest, IsCaughtAndLeavesTheCountAlone)
{
    // Collects violations for the checks below; an uncaptured one would end the process.
    platform::ViolationCapture capture;
    GetParam().misuse(&lock, &holder);
    EXPECT_EQ(capture.Count(GetParam().rule), 1u);
    EXPECT_EQ(capture.Violations().size(), 1u);
    EXPECT_GE(lock.Common.IoCount, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, IoRemoveLockImbalanceTest,
    ::testing::Values(ImbalanceCase{"ReleaseOfATagNeverAcquired", "REMOVE_LOCK_RELEASE_WITHOUT_ACQUIRE",
                                    [](PIO_REMOVE_LOCK lock, PVOID tag) {
                                        // The second tag brings the count to 2, so the wrong
                                        // release must be recognised by its tag, not by a count
                                        // that is too low.
                                        int other = 0;
                                        IoAcquireRemoveLock(lock, &other);
                                        IoReleaseRemoveLock(lock, tag);
                                        EXPECT_EQ(lock->Common.IoCount, 2);
                                    }},
                      ImbalanceCase{"ReleaseMoreOftenThanAcquired", "REMOVE_LOCK_OVER_RELEASED",
                                    [](PIO_REMOVE_LOCK lock, PVOID tag) {
                                        IoAcquireRemoveLock(lock, tag);
                                        IoReleaseRemoveLock(lock, tag);
                                        // The acquisition made the count 2 and the first release
                                        // brought it back to 1. Carrying out this one would take
                                        // the lock's own initial count.
                                        IoReleaseRemoveLock(lock, tag);
                                        EXPECT_EQ(lock->Common.IoCount, 1);
                                    }},
                      ImbalanceCase{"ReleaseAndWaitTwice", "REMOVE_LOCK_WAIT_TWICE",
                                    [](PIO_REMOVE_LOCK lock, PVOID tag) {
                                        IoAcquireRemoveLock(lock, tag);
                                        IoReleaseRemoveLockAndWait(lock, tag);
                                        IoReleaseRemoveLockAndWait(lock, tag);
                                    }},
                      ImbalanceCase{"ReleaseAndWaitWithoutHolding", "REMOVE_LOCK_RELEASE_WITHOUT_ACQUIRE",
                                    [](PIO_REMOVE_LOCK lock, PVOID tag) {
                                        IoReleaseRemoveLockAndWait(lock, tag);
                                        // The refused call must not mark the lock as removed, or
                                        // later acquisitions would fail.
                                        EXPECT_FALSE(lock->Common.Removed);
                                    }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
