// The example driver: requests through its two-device stack, answered at
// once and from a timer DPC, and a clean unload.
#include "example_driver.h"

#include "clock.h"
#include "debug_log.h"
#include "io_manager.h"
#include "kernel.h"
#include "verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;

// Drives the example driver from above, as a client would, and checks the status, the value, the
// virtual clock and the log for each path. SetUp loads the driver and takes a reference to the top
// of its stack, through which the requests go. TearDown gives the reference back, unloads the
// driver and fails the test if any rule was broken on the way. A test that unloads the driver
// itself must therefore load it again and renew `top`.
class ExampleDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kernel.Io().LoadDriver(u"Example", ExampleDriverEntry, &driver), STATUS_SUCCESS);
        // Asking for the top of the stack works whichever of the two devices heads the driver's
        // list.
        top = IoGetAttachedDeviceReference(driver->DeviceObject);
        // Drops what loading has logged, so the tests can compare the whole log with their own
        // messages.
        kernel.Log().Clear();
    }

    void TearDown() override
    {
        // Released before the unload, as a reference still held would keep the deleted device
        // alive.
        ObDereferenceObject(top);
        kernel.Io().UnloadDriver(driver);
        // The message is built only if the check fails, so there is a first violation to index.
        EXPECT_TRUE(capture.Violations().empty()) << capture.Violations()[0].rule << ": "
                                                  << capture.Violations()[0].message;
    }

    // Sends a request as a kernel client does, waiting if it pends.
    NTSTATUS Send(ULONG code, ULONG input, ULONG* output, NTSTATUS* returned = nullptr)
    {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, top, &input, sizeof(input), output, sizeof(*output), FALSE,
                                                 &event, &iosb);
        // Completion frees this IRP, so it must not be touched after the call. The result is read
        // from the return value or from `iosb`.
        NTSTATUS status = IoCallDriver(top, irp);
        if (returned != nullptr) {
            *returned = status;
        }
        if (status == STATUS_PENDING) {
            // `event`, `iosb` and `input` are on this stack, so Send must not return before a
            // pending request is completed.
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        EXPECT_EQ(iosb.Information, NT_SUCCESS(status) ? sizeof(ULONG) : 0u);
        return status;
    }

    // Declared before the kernel and so destroyed after it, which keeps the capture in place while
    // the kernel is torn down.
    platform::ViolationCapture capture;
    platform::Kernel kernel;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT top = nullptr;
};

TEST_F(ExampleDriverTest, BuildsAStackOfTwoDevices)
{
    PDEVICE_OBJECT lower = IoGetLowerDeviceObject(top);
    ASSERT_NE(lower, nullptr);
    EXPECT_EQ(top->StackSize, 2);
    EXPECT_NE(top->Flags & DO_BUFFERED_IO, 0u);
    EXPECT_EQ(top->Flags & DO_DEVICE_INITIALIZING, 0u);
    // Nothing lies below the lower device, so the stack has exactly two.
    EXPECT_EQ(IoGetLowerDeviceObject(lower), nullptr);
    ObDereferenceObject(lower);
}

TEST_F(ExampleDriverTest, AnswersAtOnceThroughTheUpperCompletionRoutine)
{
    ULONG value = 0;
    NTSTATUS returned;
    EXPECT_EQ(Send(IOCTL_EXAMPLE_READ_VALUE, 20, &value, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, STATUS_SUCCESS);
    // The lower device doubles 20 to 40 and the upper one's completion routine makes it 41, as the
    // log shows.
    EXPECT_EQ(value, 20u * 2 + EXAMPLE_UPPER_ADJUSTMENT);
    EXPECT_EQ(kernel.GetClock().Now(), 0);
    EXPECT_THAT(kernel.Log().Texts(), ElementsAre("ExampleUpper: forwarding IOCTL 0x00222000\n",
                                                  "ExampleLower: IOCTL 0x00222000 completed at once\n",
                                                  "ExampleUpper: completion adjusts 40 to 41\n"));
}

TEST_F(ExampleDriverTest, AnswersLaterFromTheTimerDpcWhileTheCallerWaits)
{
    ULONG value = 0;
    NTSTATUS returned;
    EXPECT_EQ(Send(IOCTL_EXAMPLE_READ_VALUE_LATER, 7, &value, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, STATUS_PENDING);
    // 7 is doubled to 14 and adjusted to 15, the same path as above but completed from the DPC.
    EXPECT_EQ(value, 15u);
    EXPECT_EQ(kernel.GetClock().Now(), EXAMPLE_PENDING_DELAY_MS * platform::Clock::kMillisecond);
    EXPECT_THAT(kernel.Log().Texts(), ElementsAre("ExampleUpper: forwarding IOCTL 0x00222004\n",
                                                  "ExampleLower: IOCTL 0x00222004 pending until the timer fires\n",
                                                  "ExampleLower: timer DPC completes the queued request\n",
                                                  "ExampleUpper: completion adjusts 14 to 15\n"));
}

TEST_F(ExampleDriverTest, RefusesUnknownRequestsAndShortBuffers)
{
    ULONG value = 0;
    EXPECT_EQ(Send(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x8FF, METHOD_BUFFERED, FILE_ANY_ACCESS), 1, &value),
              STATUS_INVALID_DEVICE_REQUEST);

    IO_STATUS_BLOCK iosb{};
    // The input length of 2 is shorter than a ULONG. No event is needed, because the refusal comes
    // back at once.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_EXAMPLE_READ_VALUE, top, &value, 2, &value, sizeof(value), FALSE,
                                             nullptr, &iosb);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(value, 0u);
}

TEST_F(ExampleDriverTest, UnloadCancelsARequestStillQueued)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    ULONG value = 3;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_EXAMPLE_READ_VALUE_LATER, top, &value, sizeof(value), &value,
                                             sizeof(value), FALSE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING);

    // The same order as in TearDown: the reference goes first, then the driver.
    ObDereferenceObject(top);
    kernel.Io().UnloadDriver(driver);
    // The request was never answered by the timer, so unloading had to complete it. Otherwise the
    // driver would leave an IRP behind that points into this stack frame.
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
    EXPECT_NE(KeReadStateEvent(&event), 0);
    EXPECT_TRUE(kernel.Log().Contains("Example: Unload\n"));

    // Reload so that the fixture's teardown has a driver to unload.
    ASSERT_EQ(kernel.Io().LoadDriver(u"Example", ExampleDriverEntry, &driver), STATUS_SUCCESS);
    // TearDown releases `top`, so it needs a fresh reference to the new stack.
    top = IoGetAttachedDeviceReference(driver->DeviceObject);
}

}  // namespace
