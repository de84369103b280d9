// The RWA part through the flash tool against the device's flash side:
// failures in each step end visibly, leave the tool idle and are recovered by
// a retry; nothing that is not the flash side's answer moves the transfer.
#include "sim_update_rig.h"

#include <gtest/gtest.h>

namespace updatertest {
namespace {

using sim::FirmwareFault;
using sim::FirmwareSide;

constexpr std::uint64_t kBudgetMs = 200'000;
constexpr int kBlockData = 0x01;

// Flash-side frames are counted per command since power-on: the driver is
// block 0, the part's blocks are 1 to 32.
sim::FirmwareFaultRule FlashRule(FirmwareFault fault, int command, int index = -1, int value = 0)
{
    return {FirmwareSide::Flash, command, index, fault, value, 1};
}

void ExpectCleanSuccess(UpdateRig& rig)
{
    EXPECT_TRUE(rig.Succeeded()) << "last message: " << rig.view.message;
    EXPECT_TRUE(rig.DeviceHoldsParts());
    EXPECT_TRUE(rig.UntouchedRegionsIntact());
    EXPECT_EQ(rig.device->Counters().protocolViolations, 0u);
}

void ExpectVisibleFailure(UpdateRig& rig, const std::string& alert)
{
    EXPECT_EQ(rig.protocol->getPhase(), FirmwareUpdateProtocol::Phase::Failed);
    ASSERT_FALSE(rig.view.alerts.empty());
    EXPECT_EQ(rig.view.alerts.back(), alert);
    EXPECT_TRUE(rig.view.updateVisible);
    EXPECT_TRUE(rig.view.updateEnabled);
    EXPECT_FALSE(rig.view.doneVisible);
    EXPECT_FALSE(rig.Succeeded());
}

// Whatever failed, a power cycle and a second update install both parts.
void RetryAfterPowerCycle(UpdateRig& rig)
{
    rig.device->ClearFaults();
    rig.device->Settings().flash = sim::FlashSideSettings{};
    rig.device->FlashProgrammer().Settings() = sim::FlashSideSettings{};
    rig.PowerCycle();
    rig.Run(3000);
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kBudgetMs));
    ExpectCleanSuccess(rig);
}

struct FlashFailureCase {
    const char* name;
    sim::FirmwareFaultRule rule;
    const char* alert;
};

class FlashFailures : public ::testing::TestWithParam<FlashFailureCase> {};

TEST_P(FlashFailures, EndVisiblyWithinTheNoReplyTimeAndARetryRecovers)
{
    UpdateRig rig;
    rig.device->AddFault(GetParam().rule);
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.protocol->getPhase() == FirmwareUpdateProtocol::Phase::Rwa; }, kBudgetMs));
    const auto rwaStart = rig.NowMs();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kBudgetMs));
    ExpectVisibleFailure(rig, GetParam().alert);
    // 12 silent ticks of 500 ms at most, after the search and the steps before.
    EXPECT_LT(rig.NowMs() - rwaStart, 12'000u);
    EXPECT_EQ(rig.device->Counters().protocolViolations, 0u);
    EXPECT_TRUE(rig.UntouchedRegionsIntact());
    RetryAfterPowerCycle(rig);
}

INSTANTIATE_TEST_SUITE_P(
    FlashScenario, FlashFailures,
    ::testing::Values(
        FlashFailureCase{"LostStatusWhileWritingBlock17", FlashRule(FirmwareFault::DropReply, kBlockData, 18),
                         "Device no response,Please restart!"},
        FlashFailureCase{"LostStatusOfTheDriverLoad", FlashRule(FirmwareFault::DropReply, kBlockData, 0),
                         "Device no response,Please restart!"},
        FlashFailureCase{"LostStatusOfTheFlashCheck", FlashRule(FirmwareFault::DropReply, 0x05),
                         "Device no response,Please restart!"},
        FlashFailureCase{"LostStatusOfAnErase", FlashRule(FirmwareFault::DropReply, 0x04, 1),
                         "Device no response,Please restart!"},
        FlashFailureCase{"StatusTwoMidWrite", FlashRule(FirmwareFault::ReplyValue, kBlockData, 10, 2),
                         "Device no response,Please restart!"},
        FlashFailureCase{"StatusThreeMidWrite", FlashRule(FirmwareFault::ReplyValue, kBlockData, 20, 3),
                         "Device no response,Please restart!"},
        FlashFailureCase{"UnknownStatusMidWrite", FlashRule(FirmwareFault::ReplyValue, kBlockData, 5, 5),
                         "Device no response,Please restart!"},
        FlashFailureCase{"ProgramVerifyFails", FlashRule(FirmwareFault::CorruptStorage, kBlockData, 7),
                         "Device no response,Please restart!"},
        FlashFailureCase{"LostBlockOnTheWay", FlashRule(FirmwareFault::DropRequest, kBlockData, 30),
                         "Device no response,Please restart!"},
        FlashFailureCase{"FlashCheckRefused", FlashRule(FirmwareFault::ReplyValue, 0x05, -1, 1),
                         "Flash ID is not compatible!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlashScenario, ChipThatTheDriverDoesNotKnowIsRefusedBeforeAnyErase)
{
    UpdateRig rig;
    rig.device->FlashProgrammer().Settings().chipId = 0x00EF4018;
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kBudgetMs));
    ExpectVisibleFailure(rig, "Flash ID is not compatible!");
    EXPECT_EQ(rig.device->Counters().sectorErases, 0u);
    RetryAfterPowerCycle(rig);
}

TEST(FlashScenario, SlowEraseWithinTheNoReplyTimePassesBeyondItFails)
{
    for (std::uint32_t eraseMs : {5000u, 7000u}) {
        UpdateRig rig;
        rig.device->FlashProgrammer().Settings().eraseSectorMs = eraseMs;
        rig.ClickUpdate();
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kBudgetMs)) << eraseMs;
        if (eraseMs == 5000) {
            ExpectCleanSuccess(rig);
            // Ten seconds of erasing after Step 1: the STC watchdog stays quiet.
            EXPECT_FALSE(rig.view.Saw("Please power the device\nOFF and ON!"));
        } else {
            ExpectVisibleFailure(rig, "Device no response,Please restart!");
            RetryAfterPowerCycle(rig);
        }
    }
}

// The flash side behind a serial link: at 3125 B/s a block takes 1.5 s and
// passes; at 600 B/s it takes 7.8 s, beyond the no-reply time.
TEST(FlashScenario, SlowLinkPassesWithinTheNoReplyTimeAndFailsVisiblyBeyondIt)
{
    for (std::uint32_t rate : {3125u, 600u}) {
        SCOPED_TRACE(rate);
        RigOptions options;
        options.device.linkBytesPerSecond = rate;
        options.stcBytes = 2048;
        options.rwaBytes = 16384;
        UpdateRig rig(options);
        rig.ClickUpdate();
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kBudgetMs));
        if (rate == 3125) {
            ExpectCleanSuccess(rig);
            continue;
        }
        ExpectVisibleFailure(rig, "Device no response,Please restart!");
        EXPECT_EQ(rig.device->Counters().sectorErases, 0u);
        rig.device->Settings().linkBytesPerSecond = 0;
        RetryAfterPowerCycle(rig);
    }
}

TEST(FlashScenario, ControlFrameOnTheModuleCableDoesNotAdvanceTheWrite)
{
    UpdateRig rig;
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.view.message.rfind("write", 0) == 0; }, kBudgetMs));
    const std::uint8_t crossPoint[] = {0xF0, 0x00, 0x21, 0x5C, 0x34, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0xF7};
    const std::uint8_t otherMaker[] = {0xF0, 0x00, 0x21, 0x5D, 0x7D, 0x00, 0x00, 0xF7};
    for (int i = 0; i < 40; ++i) {
        rig.ports.DeliverOnInput("MIDIIN3 (Lumo i2)", crossPoint);
        rig.ports.DeliverOnInput("MIDIIN3 (Lumo i2)", otherMaker);
    }
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kBudgetMs));
    ExpectCleanSuccess(rig);
}

TEST(FlashScenario, RemovalMidWriteThenARetryRecovers)
{
    UpdateRig rig;
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.view.message == "write 50/100"; }, kBudgetMs));
    rig.Unplug();
    EXPECT_FALSE(rig.Succeeded());
    EXPECT_EQ(rig.view.message, "Please connect your\nLumo i2");
    rig.Run(2000);
    rig.Plug();
    rig.Run(3000);
    EXPECT_TRUE(rig.view.updateEnabled);
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kBudgetMs));
    ExpectCleanSuccess(rig);
}

TEST(FlashScenario, PartnerAloneGetsTheRwaPartOnly)
{
    RigOptions options;
    options.deviceAttached = false;
    options.partner = true;
    UpdateRig rig(options);
    rig.protocol->deviceArrived(true);
    rig.Run(3000);
    EXPECT_TRUE(rig.protocol->isRwaOnly());
    EXPECT_TRUE(rig.view.updateEnabled);
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kBudgetMs));
    EXPECT_TRUE(rig.Succeeded());
    EXPECT_TRUE(std::equal(rig.rwa.begin(), rig.rwa.end(), rig.partner->Flash().Bytes().begin()));
    for (const auto& [name, bytes] : rig.ports.sent) {
        EXPECT_FALSE(bytes.size() > 4 && bytes[4] == 0x35) << "an update frame went to " << name;
    }
    EXPECT_EQ(rig.partner->Counters().protocolViolations, 0u);

    // The device itself arriving later in the run turns the option off again.
    rig.protocol->deviceArrived(false);
    EXPECT_FALSE(rig.protocol->isRwaOnly());
}

TEST(FlashScenario, SecondFlashSideBeforeTheJobsTakesOverAfterThemItIsIgnored)
{
    UpdateRig rig;
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.view.message.rfind("write", 0) == 0; }, kBudgetMs));
    // An identify reply in the middle of the write: the pair stays.
    const std::uint8_t identify[] = {0xF0, 0x00, 0x21, 0x5C, 0x7D, 0x09, 0x01, 0xF7};
    rig.ports.DeliverOnInput("MIDIIN2 (Lumo i2)", identify);
    rig.executor.runPosted();
    EXPECT_EQ(rig.protocol->getTool()->getEngine().moduleInputName(), "MIDIIN3 (Lumo i2)");
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kBudgetMs));
    ExpectCleanSuccess(rig);
}

}  // namespace
}  // namespace updatertest
