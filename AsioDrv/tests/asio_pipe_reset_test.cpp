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

// The panel's buffer size arrives while the worker is inside the host's
// switch, and the host closes meanwhile: the pipe thread's stop waits for
// that switch, and the host's dispose waits for the pipe thread instead of
// stopping the same worker and unmapping the page under it.
TEST_F(AsioPipeServerTest, APanelsBufferSizeDuringTheHostsCloseWaitsItsTurn)
{
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
    ASSERT_EQ(session->Open(256, 2, 2,
                            [&](int, uint64_t) {
                                if (hold.load()) {
                                    held = true;
                                    while (hold.load()) {
                                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                    }
                                }
                                return 0;
                            }),
              ASE_OK);
    ASSERT_EQ(Start(), ASE_OK);
    ASSERT_TRUE(PumpUntil([&] { return session->Switches() > 2u; }));
    // The worker's next switch stays in the host: time moves without
    // waiting for the worker to come back.
    hold = true;
    workerRuns = false;
    for (int i = 0; i < 5000 && !held.load(); ++i) {
        Clock().AdvanceMs(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(held.load()) << "no buffer switch came";
    InProcess("Lumo_i2_Control.exe", [&] { Send(Message("lc128")); });
    // The pipe thread gets into the driver's stop, which waits for the switch.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        hold = false;
    });
    EXPECT_EQ(session->Close(), ASE_OK);
    release.join();
    EXPECT_EQ(session->BufferSizeChanges(), 1);
    long minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 128);
    ASSERT_EQ(session->Open(preferred, 2, 2), ASE_OK);
    ASSERT_EQ(Start(), ASE_OK);
    EXPECT_TRUE(PumpUntil([&] { return session->Switches() > 5u; }));
    ASSERT_EQ(Stop(), ASE_OK);
}

}  // namespace
}  // namespace asiotest
