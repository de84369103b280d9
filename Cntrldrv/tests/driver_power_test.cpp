// Sleep and resume: the device's streaming interfaces leave their streaming
// setting before the device powers down, and the engine sets the device up
// again only once the bus has brought it back to D0 (the bus refuses
// requests to a device in D3, so a set-up sent too early never arrives).
#include "driver_test_support.h"

#include "power.h"

#include <gmock/gmock.h>

namespace cntrltest {
namespace {

using ::testing::ElementsAre;

class DriverPowerTest : public StartedDriverTest {};

TEST_F(DriverPowerTest, SleepStopsStreamingFirstAndResumeSetsTheDeviceUpAgainAfterTheBus)
{
    device.ClearSetupLog();
    Log().Clear();

    ASSERT_EQ(machine.Sleep(), STATUS_SUCCESS);

    EXPECT_THAT(Describe(device.SetupLog()), ElementsAre("01 0b 0000 0002 0000", "01 0b 0000 0001 0000"));
    EXPECT_EQ(Extension()->DevicePower, PowerDeviceD3);
    EXPECT_EQ(Extension()->SystemPower, PowerSystemSleeping3);
    EXPECT_EQ(machine.Power().DeviceState(Fdo()), PowerDeviceD3);
    EXPECT_EQ(device.AlternateSetting(2), 0);
    device.ClearSetupLog();

    ASSERT_EQ(machine.Resume(), STATUS_SUCCESS);

    EXPECT_THAT(Describe(device.SetupLog()),
                ElementsAre("01 0b 0001 0002 0000", "01 0b 0001 0001 0000", "21 01 0100 0100 0004: 80 bb 00 00"));
    EXPECT_EQ(device.AlternateSetting(1), 1);
    EXPECT_EQ(device.AlternateSetting(2), 1);
    EXPECT_EQ(Extension()->DevicePower, PowerDeviceD0);
    EXPECT_EQ(Extension()->SystemPower, PowerSystemWorking);
    EXPECT_EQ(machine.Power().DeviceState(Fdo()), PowerDeviceD0);
    EXPECT_TRUE(Log().Contains("pUrb->UrbHeader.Status 0  [0]\n"));
    EXPECT_EQ(Log().CountContaining("pUrb->UrbHeader.Status "), 1u);
}

TEST_F(DriverPowerTest, ResumeRunsAtTheRateTheEngineKept)
{
    ASSERT_EQ(Engine()->UsbSetSamplerate(88200), STATUS_SUCCESS);
    ASSERT_EQ(machine.Sleep(), STATUS_SUCCESS);
    device.ClearSetupLog();

    ASSERT_EQ(machine.Resume(), STATUS_SUCCESS);

    EXPECT_EQ(Describe(device.SetupLog()).back(), "21 01 0100 0100 0004: 88 58 01 00");
    EXPECT_EQ(device.SampleRate(), 88200u);
}

}  // namespace
}  // namespace cntrltest
