// Whole updates against the simulated device in virtual time: the normal
// road, and every way the STC part's exchange can go wrong.
#include "sim_update_rig.h"

#include <gtest/gtest.h>

namespace updatertest {
namespace {

using sim::FirmwareFault;
using sim::FirmwareSide;

constexpr std::uint64_t kUpdateBudgetMs = 200'000;

void ExpectCleanSuccess(UpdateRig& rig)
{
    EXPECT_TRUE(rig.Succeeded()) << "last message: " << rig.view.message;
    EXPECT_TRUE(rig.DeviceHoldsParts());
    EXPECT_TRUE(rig.UntouchedRegionsIntact());
    EXPECT_EQ(rig.device->Counters().protocolViolations, 0u);
}

TEST(UpdateScenario, FullUpdateInstallsBothPartsAndTheDeviceBootsThem)
{
    UpdateRig rig;
    EXPECT_EQ(rig.view.stcLabel, "Current STC  v01.05\t->\t update to: v02.01");
    EXPECT_EQ(rig.view.rwaLabel, "Current RWA v01.05\t->\t update to: v02.01");
    EXPECT_TRUE(rig.view.updateEnabled);

    rig.ClickUpdate();
    EXPECT_FALSE(rig.view.updateEnabled);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kUpdateBudgetMs));
    ExpectCleanSuccess(rig);

    for (const char* text : {"Establishing device connection...\nPlease wait...", "Connection established.",
                             "Step 1 finished\nBegin to update RWA", "ready", "erase 0/100", "erase 50/100",
                             "write 100/100",
                             "Programming completed successfully.\nPlease restart the device \nby power-cycling it."}) {
        EXPECT_TRUE(rig.view.Saw(text)) << text;
    }
    EXPECT_TRUE(rig.view.doneVisible);
    EXPECT_FALSE(rig.view.updateVisible);
    const auto& c = rig.device->Counters();
    EXPECT_EQ(c.chunksWritten, 1760u);
    EXPECT_EQ(c.blocksWritten, 32u);
    EXPECT_EQ(c.sectorErases, 2u);
    EXPECT_EQ(rig.device->Flash().EraseCount(0), rig.eraseCountsBefore[0] + 1);
    EXPECT_EQ(rig.device->Flash().EraseCount(1), rig.eraseCountsBefore[1] + 1);
    EXPECT_EQ(rig.protocol->getRewindCount(), 0);

    // Ten ticks later the update ports are closed.
    rig.Run(2000);
    EXPECT_FALSE(rig.protocol->getTransport()->isConnected());

    // Power off: the window closes by itself; power on: the new versions.
    rig.Unplug();
    EXPECT_TRUE(rig.protocol->closeRequested());
    rig.Run(1000);
    rig.Plug();
    rig.Run(3000);
    EXPECT_TRUE(rig.device->RunningApplication());
    EXPECT_EQ(rig.view.stcLabel, "Current STC  v02.01\t->\t update to: v02.01");
    EXPECT_EQ(rig.view.rwaLabel, "Current RWA v02.01\t->\t update to: v02.01");
}

}  // namespace
}  // namespace updatertest
