// A rate and a buffer-size change made in the panel core reach a host that
// streams, through the pipe, and the host reopens. The driver's stop from the
// pipe thread meets the clock's capture completions; also run under
// ThreadSanitizer.
#include "asio_pipe_fixture.h"

namespace asiotest {
namespace {

// The panel core changes the rate, then the buffer size: each reaches the
// host through the pipe as a reset request, and the host reopens.
TEST_F(AsioPipeServerTest, PanelRateAndBufferSizeChangesResetTheHostWhichReopens)
{
    ASSERT_EQ(session->Open(256, 6, 6), ASE_OK);
    InProcess("Lumo_i2_Control.exe", [] {
        ASSERT_EQ(getDeviceHandleSet(true)->open(), 1);
        getDeviceHandleSet(false)->selectFromEnd(0);
        EXPECT_TRUE(changeSampleRate(96000));
        releaseDeviceHandleSet();
    });
    ASSERT_TRUE(PumpUntil([&] { return session->ResetRequests() > 0; }));
    EXPECT_EQ(session->BufferSizeChanges(), 0);
    ASSERT_EQ(session->Close(), ASE_OK);
    ASSERT_EQ(session->Open(256, 6, 6), ASE_OK);
    ASSERT_EQ(Start(), ASE_OK);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 96000.0);
    EXPECT_TRUE(PumpUntil([&] { return session->Switches() > 5u; }));

    // A buffer size while the host streams: the server stops the driver,
    // sets the size, and the host hears the change and the reset.
    const int resets = session->ResetRequests();
    // The pipe thread stops the worker: nothing to wait for on its port.
    workerRuns = false;
    InProcess("Lumo_i2_Control.exe", [] {
        ASSERT_EQ(getDeviceHandleSet(true)->open(), 1);
        getDeviceHandleSet(false)->selectFromEnd(0);
        EXPECT_TRUE(changeBufferSize(128));
        releaseDeviceHandleSet();
    });
    ASSERT_TRUE(PumpUntil([&] { return session->BufferSizeChanges() > 0 && session->ResetRequests() > resets; }));
    Reopen();
    EXPECT_EQ(session->BufferSize(), 128);
    const uint64_t switches = session->Switches();
    // The reopened host streams again (a busy machine may take the worker
    // a little longer to come round).
    EXPECT_TRUE(PumpUntil([&] { return session->Switches() > switches + 5; }));
    ASSERT_EQ(Stop(), ASE_OK);
}

}  // namespace
}  // namespace asiotest
