// Whole updates against the simulated device in virtual time: the normal
// road, and every way the STC part's exchange can go wrong.
#include "firmware_files.h"
#include "sim_update_rig.h"

#include <gtest/gtest.h>

#include <algorithm>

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


// One update with faults on the update side, to the end.
struct StcFaultCase {
    const char* name;
    std::vector<sim::FirmwareFaultRule> rules;
    int minRewinds;
};

class StcFaults : public ::testing::TestWithParam<StcFaultCase> {};

TEST_P(StcFaults, EndInAnExactImage)
{
    UpdateRig rig;
    for (const auto& rule : GetParam().rules) {
        rig.device->AddFault(rule);
    }
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kUpdateBudgetMs));
    ExpectCleanSuccess(rig);
    EXPECT_GE(rig.protocol->getRewindCount(), GetParam().minRewinds);
    EXPECT_EQ(rig.protocol->getRwaStarts(), 1);
    EXPECT_EQ(rig.device->Counters().faultsApplied, [&] {
        std::uint64_t n = 0;
        for (const auto& r : GetParam().rules) n += r.count;
        return n;
    }());
}

sim::FirmwareFaultRule Rule(FirmwareFault fault, int command, int index = -1, int value = 0, std::uint32_t count = 1)
{
    return {FirmwareSide::Update, command, index, fault, value, count};
}

INSTANTIATE_TEST_SUITE_P(
    UpdateScenario, StcFaults,
    ::testing::Values(
        StcFaultCase{"LostAckMidBlockRewindsToTheBlockStart", {Rule(FirmwareFault::DropReply, 0x04, 70)}, 1},
        StcFaultCase{"LostDataMessageAtABlockStart", {Rule(FirmwareFault::DropRequest, 0x04, 64)}, 1},
        StcFaultCase{"SameAgainAndStepBack",
                     {Rule(FirmwareFault::ReplyValue, 0x04, 10, 1), Rule(FirmwareFault::ReplyValue, 0x04, 20, 2)}, 0},
        StcFaultCase{"StepBackOf127IsClamped", {Rule(FirmwareFault::ReplyValue, 0x04, 5, 127)}, 0},
        StcFaultCase{"LateAckAfterTheRewind", {Rule(FirmwareFault::DelayReply, 0x04, 300, 2500)}, 1},
        StcFaultCase{"DuplicateAcks", {Rule(FirmwareFault::DuplicateReply, 0x04, -1, 0, 40)}, 0},
        StcFaultCase{"DuplicateEndReplyStartsTheRwaPartOnce", {Rule(FirmwareFault::DuplicateReply, 0x05)}, 0},
        StcFaultCase{"DuplicateAckOfTheLastMessageAfterEnd", {Rule(FirmwareFault::DuplicateReply, 0x04, 1760)}, 0},
        StcFaultCase{"LostEndReplyIsResent", {Rule(FirmwareFault::DropReply, 0x05)}, 0},
        StcFaultCase{"LostStartIsRecoveredFromConnect", {Rule(FirmwareFault::DropRequest, 0x3F)}, 3},
        StcFaultCase{"ShortEndReplyIsNotReadPastItsEnd", {Rule(FirmwareFault::ShortReply, 0x05, -1, 8)}, 0},
        StcFaultCase{"OverlongAckIsDropped", {Rule(FirmwareFault::LongReply, 0x04, 33, 200)}, 1},
        StcFaultCase{"AckWithATopBitIsDropped", {Rule(FirmwareFault::HighBitReply, 0x04, 900)}, 1},
        StcFaultCase{"DamagedDataFrameIsAskedAgain", {Rule(FirmwareFault::DropReply, 0x04, 1759)}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateScenario, SlowEraseWithAndWithoutBusyFrames)
{
    for (std::uint32_t busy : {0u, 100u}) {
        RigOptions options;
        options.device.update.eraseMs = 5000;
        options.device.update.busyIntervalMs = busy;
        UpdateRig rig(options);
        rig.ClickUpdate();
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kUpdateBudgetMs)) << busy;
        ExpectCleanSuccess(rig);
        if (busy != 0) {
            // Busy frames keep the host waiting through the erase; only the
            // message sent into the erase is asked for again after it.
            EXPECT_LE(rig.protocol->getRewindCount(), 1);
        }
    }
}

TEST(UpdateScenario, LostConnectReplyOnTheLockedPairIsRetried)
{
    UpdateRig rig;
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return !rig.protocol->getTransport()->getLockedInputName().empty(); }, 10000));
    rig.device->AddFault(Rule(FirmwareFault::DropReply, 0x01));
    const auto connects = rig.device->Counters().connects;
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kUpdateBudgetMs));
    ExpectCleanSuccess(rig);
    EXPECT_EQ(rig.device->Counters().connects, connects + 2);
    EXPECT_EQ(rig.protocol->getTransport(), rig.protocol->getTransport());
}

TEST(UpdateScenario, BitFlipInTheDeviceFailsVisiblyAndARetrySucceeds)
{
    UpdateRig rig;
    rig.device->AddFault({FirmwareSide::Update, 0x04, 500, FirmwareFault::CorruptStorage});
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kUpdateBudgetMs));
    EXPECT_EQ(rig.protocol->getPhase(), FirmwareUpdateProtocol::Phase::Failed);
    EXPECT_EQ(rig.view.message, "Upload failed, because of a checksum error\nPlease try again!");
    EXPECT_TRUE(rig.view.updateVisible);
    EXPECT_TRUE(rig.view.updateEnabled);
    EXPECT_FALSE(rig.view.doneVisible);
    EXPECT_EQ(rig.protocol->getRwaStarts(), 0);

    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kUpdateBudgetMs));
    ExpectCleanSuccess(rig);
}

TEST(UpdateScenario, RemovalMidStcThenTheBootLoaderIsUpdatedAgain)
{
    UpdateRig rig;
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.protocol->getMessageNumber() >= 800; }, kUpdateBudgetMs));
    rig.Unplug();
    EXPECT_EQ(rig.view.message, "Please connect your\nLumo i2");
    EXPECT_FALSE(rig.view.updateEnabled);
    EXPECT_FALSE(rig.Succeeded());
    rig.Run(2000);
    rig.Plug();
    rig.Run(3000);
    // The half-written application does not run: the boot loader answers,
    // the control side is silent, and Update is offered again.
    EXPECT_FALSE(rig.device->RunningApplication());
    EXPECT_EQ(rig.view.stcLabel, "");
    EXPECT_TRUE(rig.view.updateEnabled);

    const auto connects = rig.device->Counters().connects;
    const auto starts = rig.device->Counters().starts;
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kUpdateBudgetMs));
    ExpectCleanSuccess(rig);
    EXPECT_GT(rig.device->Counters().connects, connects);
    EXPECT_EQ(rig.device->Counters().starts, starts + 1);
}

TEST(UpdateScenario, DeviceRebootAfterEndThenTheRwaPartFollows)
{
    UpdateRig rig;
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.view.Saw("Step 1 finished\nBegin to update RWA"); }, kUpdateBudgetMs));
    rig.Unplug();
    rig.Run(1500);
    rig.Plug();
    const auto arrival = rig.NowMs();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.protocol->getRwaStarts() == 1; }, 2000));
    EXPECT_LE(rig.NowMs() - arrival, 400u);
    // A second arrival broadcast while the flash is written changes nothing.
    ASSERT_TRUE(rig.RunUntil([&] { return rig.view.message.rfind("write", 0) == 0; }, 60000));
    rig.protocol->deviceArrived(false);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kUpdateBudgetMs));
    ExpectCleanSuccess(rig);
}

TEST(UpdateScenario, IapOnlyWritesTheStcPartAlone)
{
    UpdateRig rig;
    rig.protocol->setOptions(true, false);
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kUpdateBudgetMs));
    EXPECT_TRUE(rig.Succeeded());
    EXPECT_EQ(rig.view.message, "Upload finished!");
    EXPECT_TRUE(std::equal(rig.stc.begin(), rig.stc.end(), rig.device->ProgramFlash().Application().begin()));
    EXPECT_EQ(rig.device->Counters().sectorErases, 0u);
    EXPECT_TRUE(std::equal(rig.norBefore.begin(), rig.norBefore.end(), rig.device->Flash().Bytes().begin()));
    rig.Run(2000);
    EXPECT_FALSE(rig.protocol->getTransport()->isConnected());
    EXPECT_EQ(rig.device->Counters().protocolViolations, 0u);
}

TEST(UpdateScenario, ReadBackComparesEveryBlockAndKeepsErr)
{
    for (bool corrupt : {false, true}) {
        RigOptions options;
        options.device.update.readBackAfterEnd = true;
        UpdateRig rig(options);
        if (corrupt) {
            rig.device->AddFault({FirmwareSide::Update, 0x06, -1, FirmwareFault::ReplyValue, 0x0F});
        }
        rig.protocol->setOptions(true, false);
        rig.ClickUpdate();
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished() && (rig.view.Saw("OK") || rig.view.Saw("err")); },
                                 kUpdateBudgetMs));
        rig.Run(1000);
        EXPECT_EQ(rig.device->Counters().reads, rig.stc.size() / 32) << corrupt;
        EXPECT_EQ(rig.protocol->readBackFailed(), corrupt);
        EXPECT_EQ(rig.view.Saw("OK"), !corrupt);
        EXPECT_EQ(rig.view.Saw("err"), corrupt);
    }
}

TEST(UpdateScenario, NoAnsweringDeviceWarnsEveryThirtySecondsAndNeverLocks)
{
    UpdateRig rig;
    rig.device->AddFault(Rule(FirmwareFault::DropRequest, -1, -1, 0, 1000000));
    rig.ClickUpdate();
    rig.Run(95'000);
    EXPECT_TRUE(rig.protocol->getTransport()->isProbing());
    EXPECT_FALSE(rig.protocol->getTransport()->isConnected());
    EXPECT_EQ(std::count(rig.view.messages.begin(), rig.view.messages.end(), "Please power the device\nOFF and ON!"),
              3);
    EXPECT_FALSE(rig.Succeeded());
}

TEST(UpdateScenario, ProbeOrderLockAndForeignPorts)
{
    RigOptions options;
    options.foreignPorts = true;
    UpdateRig rig(options);
    rig.device->AddFault(Rule(FirmwareFault::DropRequest, 0x01, -1, 0, 2));   // the first two probes go unanswered
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.protocol->getTransport()->isConnected(); }, 30000));
    // Outputs from the last to the first, device ports only, then again from the last.
    std::vector<std::string> outputs;
    for (const auto& [name, bytes] : rig.ports.sent) {
        if (bytes.size() > 5 && bytes[4] == 0x35 && bytes[5] == 0x01) {
            outputs.push_back(name);
        }
    }
    ASSERT_GE(outputs.size(), 4u);
    EXPECT_EQ(outputs[0], "MIDIOUT3 (Lumo i2)");
    EXPECT_EQ(outputs[1], "MIDIOUT2 (Lumo i2)");
    EXPECT_EQ(outputs[2], "Lumo i2");
    EXPECT_EQ(outputs[3], "MIDIOUT3 (Lumo i2)");
    // The exact input, not one whose name merely contains the answer's.
    EXPECT_EQ(rig.protocol->getTransport()->getLockedInputName(), "MIDIIN3 (Lumo i2)");
    EXPECT_EQ(rig.protocol->getTransport()->getChosenOutputName(), "MIDIOUT3 (Lumo i2)");

    // Once locked, a well-formed reply on any other input moves nothing.
    const auto ackFrame = sim::UpdateSide::Frame(0x04, std::vector<std::uint8_t>{0x00, 0x00});
    ASSERT_TRUE(rig.RunUntil([&] { return rig.protocol->getPhase() == FirmwareUpdateProtocol::Phase::Data; }, 10000));
    const int n = rig.protocol->getMessageNumber();
    rig.ports.DeliverOnInput("MIDIIN2 (Lumo i2)", ackFrame);
    rig.ports.DeliverOnInput("USB MIDI Interface", ackFrame);
    rig.executor.runPosted();
    EXPECT_EQ(rig.protocol->getMessageNumber(), n);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kUpdateBudgetMs));
    ExpectCleanSuccess(rig);
}

// Windows opens a MIDI port for one client at a time. The device search
// holds the control cable, so the probe and the flash tool reach the device's
// update and flash sides on its other cables, each answered on its own.
TEST(UpdateScenario, ControlCableHeldTheUpdateGoesThroughAnotherCable)
{
    RigOptions options;
    options.everyCable = true;
    options.exclusiveOpen = true;
    UpdateRig rig(options);
    ASSERT_TRUE(std::count(rig.ports.openOutNames.begin(), rig.ports.openOutNames.end(), "MIDIOUT3 (Lumo i2)") == 1);
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.protocol->getPhase() == FirmwareUpdateProtocol::Phase::Data; }, 10000));
    EXPECT_EQ(rig.protocol->getTransport()->getLockedInputName(), "MIDIIN2 (Lumo i2)");
    EXPECT_EQ(rig.protocol->getTransport()->getChosenOutputName(), "MIDIOUT2 (Lumo i2)");
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kUpdateBudgetMs));
    ExpectCleanSuccess(rig);
    std::size_t updateFramesOnTheControlCable = 0, flashFramesOnTheControlCable = 0;
    for (const auto& [name, bytes] : rig.ports.sent) {
        if (name == "MIDIOUT3 (Lumo i2)" && bytes.size() > 5) {
            updateFramesOnTheControlCable += bytes[4] == 0x35;
            flashFramesOnTheControlCable += bytes[4] == 0x7D;
        }
    }
    EXPECT_EQ(updateFramesOnTheControlCable, 0u);
    EXPECT_EQ(flashFramesOnTheControlCable, 0u);
}

TEST(UpdateScenario, FilesThatCannotBeWrittenStopTheUpdateVisibly)
{
    UpdateRig rig;
    rig.prepareFiles = [](const FirmwareParts&) { return false; };
    rig.ClickUpdate();
    rig.Run(5000);
    EXPECT_EQ(rig.protocol->getPhase(), FirmwareUpdateProtocol::Phase::Failed);
    EXPECT_EQ(rig.view.message, "Cannot prepare the firmware files.\nPlease try again!");
    EXPECT_TRUE(rig.view.updateEnabled);
    EXPECT_TRUE(rig.ports.sentOn.empty() || rig.device->Counters().connects == 0);
    EXPECT_EQ(rig.device->Counters().connects, 0u);

    rig.prepareFiles = nullptr;
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kUpdateBudgetMs));
    ExpectCleanSuccess(rig);
}

// The files are only a record: what goes to the device comes from memory, so
// a file changed between its writing and the upload changes nothing.
TEST(UpdateScenario, FilesAlteredAfterTheyAreWrittenChangeNothingOnTheDevice)
{
    juce::TemporaryFile temp;
    const juce::File parent = temp.getFile();
    ASSERT_TRUE(parent.createDirectory());
    FirmwareFiles files(parent);
    UpdateRig rig;
    rig.prepareFiles = [&](const FirmwareParts& parts) { return files.prepareFirmwareFiles(parts); };
    rig.ClickUpdate();
    rig.Run(100);
    ASSERT_EQ(files.getStcFile().getSize(), static_cast<juce::int64>(rig.stc.size()));
    ASSERT_EQ(files.getRwaFile().getSize(), static_cast<juce::int64>(rig.rwa.size()));
    juce::MemoryBlock other(rig.rwa.size(), false);
    other.fillWith(0x5A);
    ASSERT_TRUE(files.getStcFile().replaceWithData(other.getData(), rig.stc.size() / 2));
    ASSERT_TRUE(files.getRwaFile().replaceWithData(other.getData(), other.getSize()));

    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kUpdateBudgetMs));
    ExpectCleanSuccess(rig);
    parent.deleteRecursively();
}

TEST(UpdateScenario, UpdateStaysDisabledWhileAnUpdateRuns)
{
    UpdateRig rig;
    rig.ClickUpdate();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.protocol->getMessageNumber() >= 100; }, kUpdateBudgetMs));
    // The device search's repeated rounds and a second arrival broadcast
    // must not offer Update again, and a second click changes nothing.
    rig.protocol->deviceArrived(false);
    rig.Run(1500);
    EXPECT_FALSE(rig.view.updateEnabled);
    rig.ClickUpdate();
    EXPECT_EQ(rig.protocol->getPhase(), FirmwareUpdateProtocol::Phase::Data);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kUpdateBudgetMs));
    ExpectCleanSuccess(rig);
    EXPECT_EQ(rig.device->Counters().starts, 1u);
    rig.Run(5000);
    EXPECT_FALSE(rig.view.updateVisible);
}

TEST(UpdateScenario, ArrivalBroadcastWhileProbingKeepsTheProbeGoing)
{
    UpdateRig rig;
    rig.ClickUpdate();
    rig.Run(500);
    ASSERT_EQ(rig.protocol->getPhase(), FirmwareUpdateProtocol::Phase::Probing);
    rig.protocol->deviceArrived(false);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Finished(); }, kUpdateBudgetMs));
    ExpectCleanSuccess(rig);
}

TEST(UpdateScenario, ShortVersionRepliesAreNotShown)
{
    UpdateRig rig;
    const std::uint8_t shortReply[] = {0xF0, 0x00, 0x21, 0x5C, 0x34, 0x79, 0x30, 0xF7};
    rig.view.stcLabel.clear();
    rig.ports.DeliverOnInput("MIDIIN3 (Lumo i2)", shortReply);
    rig.executor.runPosted();
    EXPECT_EQ(rig.view.stcLabel, "");
}

}  // namespace
}  // namespace updatertest
