// Seeded campaigns: many updates with random faults from the device's
// injection points, and a fuzz of malformed replies into both engines.
//
//   LUMO_UPDATE_CAMPAIGN=10000 LUMO_UPDATE_SEED=7 ./updater_tests --gtest_filter='FaultCampaign.*'
//
// runs the long campaign; CI runs 1,000 updates and 100,000 fuzzed replies.
#include "sim_update_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace updatertest {
namespace {

using sim::FirmwareFault;
using sim::FirmwareSide;

std::uint32_t EnvOr(const char* name, std::uint32_t fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// Small parts keep an update to a few hundred frames: 64 data messages and
// two flash blocks, every step of both protocols still taken.
RigOptions CampaignOptions()
{
    RigOptions o;
    o.stcBytes = 2048;
    o.rwaBytes = 8192;
    o.device.geometry.regions = {{0x10000, 2}};   // the driver's table is longer; only sector 0 is used
    return o;
}

sim::FirmwareFaultRule RandomRule(std::mt19937& rng)
{
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    static const int updateCommands[] = {0x01, 0x3F, 0x04, 0x04, 0x04, 0x05};
    // 0x02: the block read-back's replies (a write's BLOCK_START has none).
    static const int flashCommands[] = {0x08, 0x01, 0x01, 0x01, 0x04, 0x05, 0x02};
    static const FirmwareFault faults[] = {
        FirmwareFault::DropRequest, FirmwareFault::DropReply,  FirmwareFault::DuplicateReply,
        FirmwareFault::DelayReply,  FirmwareFault::ReplyValue, FirmwareFault::ShortReply,
        FirmwareFault::LongReply,   FirmwareFault::HighBitReply, FirmwareFault::BadChecksum,
        FirmwareFault::CorruptStorage};
    sim::FirmwareFaultRule rule;
    rule.side = pick(2) == 0 ? FirmwareSide::Update : FirmwareSide::Flash;
    rule.command = rule.side == FirmwareSide::Update ? updateCommands[pick(6)] : flashCommands[pick(7)];
    rule.fault = faults[pick(10)];
    rule.index = rule.command == 0x04 && rule.side == FirmwareSide::Update ? pick(66)
               : rule.command == 0x01 && rule.side == FirmwareSide::Flash ? pick(4)
               : -1;
    rule.count = 1 + static_cast<std::uint32_t>(pick(3));
    switch (rule.fault) {
    case FirmwareFault::DelayReply: rule.value = 100 + pick(8000); break;
    case FirmwareFault::ReplyValue: rule.value = pick(128); break;
    case FirmwareFault::ShortReply: rule.value = 1 + pick(10); break;
    case FirmwareFault::LongReply: rule.value = pick(250); break;
    default: break;
    }
    return rule;
}

TEST(FaultCampaign, NoUpdateReportsSuccessWithAWrongImageAndARetryAlwaysRecovers)
{
    const std::uint32_t updates = EnvOr("LUMO_UPDATE_CAMPAIGN", 1000);
    const std::uint32_t seed = EnvOr("LUMO_UPDATE_SEED", 20261218);
    std::mt19937 rng(seed);
    std::uint32_t succeeded = 0, failed = 0, removals = 0;

    for (std::uint32_t u = 0; u < updates; ++u) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", update " + std::to_string(u));
        UpdateRig rig(CampaignOptions());
        const int faults = 1 + static_cast<int>(rng() % 3);
        std::string faultText;
        for (int f = 0; f < faults; ++f) {
            const auto rule = RandomRule(rng);
            rig.device->AddFault(rule);
            faultText += " [side " + std::to_string(static_cast<int>(rule.side)) + " cmd " + std::to_string(rule.command) +
                         " index " + std::to_string(rule.index) + " fault " + std::to_string(static_cast<int>(rule.fault)) +
                         " value " + std::to_string(rule.value) + " x" + std::to_string(rule.count) + "]";
        }
        SCOPED_TRACE("faults" + faultText);
        if (rng() % 8 == 0) {
            rig.device->Settings().update.eraseMs = 100 + rng() % 4000;
        }
        if (rng() % 8 == 0) {
            rig.device->FlashProgrammer().Settings().eraseSectorMs = 100 + rng() % 8000;
        }
        const bool removeMidway = rng() % 10 == 0;
        const std::uint64_t removeAtMs = 2000 + rng() % 12000;

        rig.ClickUpdate();
        if (removeMidway) {
            rig.Run(removeAtMs);
            if (!rig.Finished()) {
                ++removals;
                rig.Unplug();
                rig.Run(1500);
                rig.Plug();
                rig.Run(2000);
                rig.ClickUpdate();
            }
        }
        rig.RunUntil([&] { return rig.Finished(); }, 120'000);

        ASSERT_EQ(rig.device->Counters().protocolViolations, 0u);
        ASSERT_TRUE(rig.UntouchedRegionsIntact());
        if (rig.Succeeded()) {
            ++succeeded;
            rig.Run(2000);   // what the device still programs after its last status
            ASSERT_TRUE(rig.DeviceHoldsParts());
            continue;
        }
        ++failed;
        // Failed or still trying: never shown as done, and a power cycle and
        // another update with the faults gone recover the device.
        ASSERT_FALSE(rig.view.doneVisible);
        rig.device->ClearFaults();
        rig.device->Settings().update = sim::UpdateSideSettings{};
        rig.device->Update().Settings() = sim::UpdateSideSettings{};
        rig.device->FlashProgrammer().Settings() = sim::FlashSideSettings{};
        rig.PowerCycle();
        rig.Run(3000);
        ASSERT_TRUE(rig.view.updateEnabled) << rig.view.message;
        rig.ClickUpdate();
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, 120'000));
        ASSERT_TRUE(rig.Succeeded()) << rig.view.message;
        rig.Run(2000);
        ASSERT_TRUE(rig.DeviceHoldsParts());
        ASSERT_EQ(rig.device->Counters().protocolViolations, 0u);
    }
    std::printf("campaign seed %u: %u updates, %u succeeded despite their faults, %u failed and were retried, "
                "%u removed midway\n",
                seed, updates, succeeded, failed, removals);
}

// A frame that no well-formed reply of either protocol equals: random bytes,
// or a real reply cut, stretched, with a stray top bit or a foreign maker.
std::vector<std::uint8_t> MalformedReply(std::mt19937& rng)
{
    const std::uint8_t maker[3] = {0x00, 0x21, 0x5C};
    std::vector<std::uint8_t> f{0xF0, maker[0], maker[1], maker[2], static_cast<std::uint8_t>(rng() % 2 ? 0x35 : 0x7D),
                                static_cast<std::uint8_t>(rng() % 12)};
    const std::size_t payload = rng() % 8 == 0 ? 100 + rng() % 200 : rng() % 12;
    for (std::size_t i = 0; i < payload; ++i) {
        f.push_back(static_cast<std::uint8_t>(rng() & 0x7F));
    }
    f.push_back(0xF7);
    switch (rng() % 6) {
    case 0: f.resize(rng() % f.size()); break;                                  // cut anywhere
    case 1: f[1 + rng() % (f.size() - 1)] |= 0x80; break;                      // a status byte inside
    case 2: f[1 + rng() % 3] ^= 0x01; break;                                    // another maker
    case 3: f.back() = static_cast<std::uint8_t>(rng()); break;                 // no F7
    case 4: f.assign(rng() % 8, static_cast<std::uint8_t>(rng())); break;       // almost nothing
    default: f.resize(6 + rng() % 3); f.push_back(0xF7); break;                 // a reply too short to read
    }
    return f;
}

TEST(FaultCampaign, MalformedRepliesIntoBothEnginesReadNothingOutOfBoundsAndChangeNothing)
{
    const std::uint32_t seed = EnvOr("LUMO_UPDATE_SEED", 20261218);
    const std::uint32_t total = EnvOr("LUMO_UPDATE_FUZZ", 100000);
    std::mt19937 rng(seed);
    UpdateRig rig(CampaignOptions());
    rig.ClickUpdate();

    // A batch of junk on the locked/module input at every step of both parts.
    std::uint32_t sent = 0;
    const std::uint32_t perStep = 500;
    while (!rig.Finished() && rig.NowMs() < 200'000) {
        for (std::uint32_t i = 0; i < perStep && sent < total; ++i, ++sent) {
            const auto frame = MalformedReply(rng);
            rig.ports.DeliverOnInput("MIDIIN3 (Lumo i2)", frame);
            // Straight into the dispatchers too, whatever the transport lets through.
            rig.protocol->receiveUpdateFrame(frame);
        }
        rig.Run(20);
    }
    for (; sent < total; ++sent) {
        rig.protocol->receiveUpdateFrame(MalformedReply(rng));
    }
    rig.Run(3000);
    EXPECT_TRUE(rig.Succeeded()) << "seed " << seed << ": " << rig.view.message;
    EXPECT_TRUE(rig.DeviceHoldsParts());
    EXPECT_EQ(rig.device->Counters().protocolViolations, 0u);
    EXPECT_EQ(sent, total);
}

// A status carries no block number: a duplicated erase status is taken for
// the first block's, and with the second block lost on its way the count of
// statuses still comes out right. The read-back finds the block that is not
// there; the failure shows and a retry installs the part.
TEST(FaultCampaign, DuplicatedFlashStatusWithALostBlockIsCaught)
{
    UpdateRig rig(CampaignOptions());
    rig.device->AddFault({FirmwareSide::Flash, 0x04, -1, FirmwareFault::DuplicateReply, 0, 1});
    rig.device->AddFault({FirmwareSide::Flash, 0x01, 2, FirmwareFault::DropRequest, 0, 1});
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, 120'000));
    rig.Run(2000);
    EXPECT_FALSE(rig.Succeeded());
    EXPECT_FALSE(rig.DeviceHoldsParts());
    ASSERT_FALSE(rig.view.alerts.empty());
    EXPECT_EQ(rig.view.alerts.back(), "Something wrong in program...!");
    EXPECT_TRUE(rig.view.updateEnabled);
    EXPECT_FALSE(rig.view.doneVisible);

    rig.device->ClearFaults();
    rig.PowerCycle();
    rig.Run(3000);
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, 120'000));
    EXPECT_TRUE(rig.Succeeded()) << rig.view.message;
    rig.Run(2000);
    EXPECT_TRUE(rig.DeviceHoldsParts());
    EXPECT_EQ(rig.device->Counters().protocolViolations, 0u);
}

}  // namespace
}  // namespace updatertest
