// Updates through the whole road a Windows machine gives the updater: the
// engines on their executor in a process of their own, the platform's MIDI
// port classes over WinMM, ZovMidiport, the USB stack and the simulated
// device with its update and flash sides, in virtual time.
//
// The program's MIDI input threads are real threads: time moves a
// millisecond at a time and gives them a moment in each step, so a reply is
// handled a step or two after it arrived, as on a busy machine. The checks
// hold whatever that delay is: the device's memory, the untouched regions,
// no protocol violation, and every failure visible and recovered by a retry.
//
// A step costs about a millisecond of wall time under the sanitizers, so CI
// runs a whole update of small parts and two faults; LUMO_UPDATE_REAL_STACK=all
// adds the program's full image and the other faults:
//
//   LUMO_UPDATE_REAL_STACK=all ./updater_tests --gtest_filter='*RealStack*'
#include "driver_fixture.h"

#include "firmware_image.h"
#include "juce_midi_service.h"
#include "platform_midi_ports.h"
#include "serial_executor.h"
#include "sim_update_rig.h"
#include "synthetic_firmware.h"
#include "update_protocol.h"

#include "device_firmware.h"
#include "process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <thread>

namespace juce {
// JUCE's own dispatch step, as MessageManager::runDispatchLoop uses it.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace updatertest {
namespace {

using sim::FirmwareFault;
using sim::FirmwareSide;

sim::LumoDeviceConfig DeviceWithLongSysEx()
{
    sim::LumoDeviceConfig config = miditest::InstantMidi();
    config.midi.maxSysExBytes = 1 << 16;   // the flash protocol's 4,689-byte frames
    return config;
}

bool LongSet()
{
    const char* v = std::getenv("LUMO_UPDATE_REAL_STACK");
    return v != nullptr && std::strcmp(v, "all") == 0;
}

bool IsStcData(std::span<const std::uint8_t> m)
{
    return m.size() > 5 && m[0] == 0xF0 && m[4] == 0x35 && m[5] == 0x04;
}

// The program's ports, counting the STC data messages that leave and the
// answers that reach the engines' input callbacks, whichever input they use.
class CountingMidiSystem : public UpdaterMidiSystem {
public:
    explicit CountingMidiSystem(UpdaterMidiSystem& inner) : m_inner(inner) {}
    std::vector<PortDescription> inputs() override { return m_inner.inputs(); }
    std::vector<PortDescription> outputs() override { return m_inner.outputs(); }
    std::unique_ptr<UpdaterMidiInput> openInput(const PortDescription& port, InputHandler handler) override
    {
        return m_inner.openInput(port, [this, handler = std::move(handler)](const PortDescription& source,
                                                                            std::span<const std::uint8_t> message) {
            if (IsStcData(message)) {
                ++answersDelivered;
            }
            handler(source, message);
        });
    }
    std::unique_ptr<UpdaterMidiOutput> openOutput(const PortDescription& port) override
    {
        class Output : public UpdaterMidiOutput {
        public:
            Output(std::unique_ptr<UpdaterMidiOutput> inner, std::atomic<size_t>& sent) : m_inner(std::move(inner)), m_sent(sent) {}
            void send(std::span<const std::uint8_t> message) override
            {
                if (IsStcData(message)) {
                    ++m_sent;
                }
                m_inner->send(message);
            }

        private:
            std::unique_ptr<UpdaterMidiOutput> m_inner;
            std::atomic<size_t>& m_sent;
        };
        auto inner = m_inner.openOutput(port);
        return inner != nullptr ? std::make_unique<Output>(std::move(inner), dataSent) : nullptr;
    }

    std::atomic<size_t> dataSent{0};
    std::atomic<size_t> answersDelivered{0};

private:
    UpdaterMidiSystem& m_inner;
};

class RealStackUpdate : public miditest::MidiDriverTest {
protected:
    explicit RealStackUpdate(bool fullSize = false) : MidiDriverTest(DeviceWithLongSysEx())
    {
        if (fullSize) {
            const auto image = CombinedFirmwareImage::embedded();
            stc.assign(image.stcPart().begin(), image.stcPart().end());
            rwa.assign(image.rwaPart().begin(), image.rwaPart().end());
        } else {
            // Small parts keep each run short; every step of both protocols is still taken.
            stc = synthfw::makeStcPart(2048, "0201", 0x5743C0DE);
            rwa = synthfw::makeRwaPart(8192, "0201", 0x12A0F1A5);
        }
        firmware = std::make_unique<sim::DeviceFirmware>(sim::DeviceFirmwareSettings{},
                                                         [this](std::span<const std::uint8_t> bytes) { device.SendFromFirmware(bytes); });
        firmware->Provision(synthfw::makeStcPart(static_cast<std::uint32_t>(stc.size()), "0105", 7),
                            synthfw::makeRwaPart(static_cast<std::uint32_t>(rwa.size()), "0105", 9));
        bootBefore.assign(firmware->ProgramFlash().BootRegion().begin(), firmware->ProgramFlash().BootRegion().end());
        norBefore.assign(firmware->Flash().Bytes().begin(), firmware->Flash().Bytes().end());
        // The USB stack hands each whole SysEx message to the firmware on the clock's thread.
        device.SetFirmwareHook([this](std::span<const std::uint8_t> sysEx) {
            firmware->AdvanceTo(NowUs());
            firmware->Receive(sysEx);
        });

        char ids[32];
        const sim::LumoDeviceConfig config = DeviceWithLongSysEx();
        std::snprintf(ids, sizeof(ids), "vid_%04x&pid_%04x", config.vendorId, config.productId);
        settings.deviceIdText = ids;
        settings.log = [this](const std::string& line) { log.push_back(line); };
        platform::ProcessScope scope(program);
        // The program's message thread: JUCE's MIDI service gives a closed
        // input's port back from a timer there.
        juce::MessageManager::getInstance();
        midi = std::make_unique<PlatformMidiSystem>();
        counting = std::make_unique<CountingMidiSystem>(*midi);
        protocol = std::make_unique<FirmwareUpdateProtocol>(executor, *counting, settings, ManufacturerId::product(), view,
                                                            FirmwareParts{stc, rwa}, nullptr);
        protocol->deviceArrived(false);
    }

    ~RealStackUpdate() override
    {
        platform::ProcessScope scope(program);
        protocol.reset();
        executor.runPosted();
        counting.reset();
        midi.reset();
        jucemidi::DeleteMidiService();
        device.SetFirmwareHook({});
    }

    std::uint64_t NowUs() { return static_cast<std::uint64_t>(Clock().Now() / platform::Clock::kMicrosecond); }

    // One millisecond of the machine, the device and the engines, in that order.
    void Step()
    {
        Clock().AdvanceMs(1);
        firmware->AdvanceTo(NowUs());
        {
            platform::ProcessScope scope(program);
            executor.advanceTo(NowUs());
            while (juce::dispatchNextMessageOnSystemQueue(true)) {
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    bool RunUntilFinished(int maxMs = 120'000)
    {
        for (int ms = 0; ms < maxMs; ++ms) {
            if (Finished()) {
                return true;
            }
            Step();
        }
        return Finished();
    }

    void RunMs(int ms)
    {
        for (int i = 0; i < ms; ++i) {
            Step();
        }
    }

    void ClickUpdate()
    {
        platform::ProcessScope scope(program);
        protocol->updateConfirmed();
    }

    bool Finished() const
    {
        const auto phase = protocol->getPhase();
        return phase == FirmwareUpdateProtocol::Phase::Done || phase == FirmwareUpdateProtocol::Phase::Failed;
    }

    void ExpectExactSuccess()
    {
        EXPECT_EQ(protocol->getPhase(), FirmwareUpdateProtocol::Phase::Done) << view.message;
        EXPECT_TRUE(view.doneVisible);
        EXPECT_TRUE(std::equal(stc.begin(), stc.end(), firmware->ProgramFlash().Application().begin()));
        EXPECT_TRUE(std::equal(rwa.begin(), rwa.end(), firmware->Flash().Bytes().begin()));
        ExpectUntouched();
    }

    void ExpectUntouched()
    {
        EXPECT_TRUE(std::equal(bootBefore.begin(), bootBefore.end(), firmware->ProgramFlash().BootRegion().begin()));
        const auto nor = firmware->Flash().Bytes();
        EXPECT_TRUE(std::equal(norBefore.begin() + 0x10000 * ((rwa.size() + 0xFFFF) / 0x10000), norBefore.end(),
                               nor.begin() + 0x10000 * ((rwa.size() + 0xFFFF) / 0x10000)));
        EXPECT_EQ(firmware->Counters().protocolViolations, 0u);
    }

    // A failure shows with Update offered again, and a second update with the
    // fault gone installs both parts.
    void ExpectVisibleFailureThenRetry(const std::string& alert)
    {
        EXPECT_EQ(protocol->getPhase(), FirmwareUpdateProtocol::Phase::Failed);
        if (!alert.empty()) {
            ASSERT_FALSE(view.alerts.empty());
            EXPECT_EQ(view.alerts.back(), alert);
        }
        EXPECT_FALSE(view.doneVisible);
        ExpectUntouched();
        firmware->ClearFaults();
        RunMs(1000);
        ASSERT_TRUE(view.updateEnabled) << view.message;
        ClickUpdate();
        ASSERT_TRUE(RunUntilFinished());
        ExpectExactSuccess();
    }

    std::vector<std::uint8_t> stc, rwa, bootBefore, norBefore;
    std::unique_ptr<sim::DeviceFirmware> firmware;
    SerialExecutor executor;
    std::unique_ptr<PlatformMidiSystem> midi;
    std::unique_ptr<CountingMidiSystem> counting;
    RecordingView view;
    UpdaterSettings settings;
    std::vector<std::string> log;
    std::unique_ptr<FirmwareUpdateProtocol> protocol;
};

class RealStackWholeUpdate : public RealStackUpdate, public ::testing::WithParamInterface<bool> {
protected:
    RealStackWholeUpdate() : RealStackUpdate(GetParam()) {}
};

TEST_P(RealStackWholeUpdate, InstallsBothPartsAndTheDeviceBootsThem)
{
    RunMs(2000);
    ASSERT_TRUE(view.updateEnabled) << view.message;
    ClickUpdate();
    ASSERT_TRUE(RunUntilFinished());
    ExpectExactSuccess();
    EXPECT_TRUE(view.Saw("Connection established."));
    // Each answer reaches the engines once: no second input of the program
    // holds the cable the update is locked to (the device answers each data
    // message it takes, once; one sent again on a busy machine is answered
    // again).
    EXPECT_GE(counting->answersDelivered.load(), stc.size() / 32);
    EXPECT_LE(counting->answersDelivered.load(), counting->dataSent.load());
    EXPECT_GE(firmware->Counters().chunksWritten, stc.size() / 32);   // and the closing message of zeros where the area has room
    EXPECT_EQ(firmware->Counters().sectorErases, (rwa.size() + 0xFFFF) / 0x10000);
    EXPECT_EQ(firmware->Counters().blocksRead, rwa.size() / 4096);
    firmware->PowerOff();
    firmware->PowerOn();
    EXPECT_TRUE(firmware->RunningApplication());
    EXPECT_EQ(firmware->StcVersion(), "0201");
    EXPECT_EQ(firmware->RwaVersion(), "0201");
}

// The program's full image only in the long set.
std::vector<bool> WholeUpdateSizes()
{
    return LongSet() ? std::vector<bool>{false, true} : std::vector<bool>{false};
}

INSTANTIATE_TEST_SUITE_P(UpdaterRealStack, RealStackWholeUpdate, ::testing::ValuesIn(WholeUpdateSizes()),
                         [](const auto& info) { return std::string(info.param ? "FullImage" : "SmallParts"); });

struct RealStackFault {
    const char* name;
    std::vector<sim::FirmwareFaultRule> rules;
    bool fails;
    const char* alert;
    bool inCi;
};

void PrintTo(const RealStackFault& fault, std::ostream* os)
{
    *os << fault.name;
}

class RealStackFaults : public RealStackUpdate, public ::testing::WithParamInterface<RealStackFault> {};

TEST_P(RealStackFaults, EndExactOrFailVisiblyAndARetryRecovers)
{
    RunMs(2000);
    for (const auto& rule : GetParam().rules) {
        firmware->AddFault(rule);
    }
    ClickUpdate();
    ASSERT_TRUE(RunUntilFinished());
    if (!GetParam().fails) {
        ExpectExactSuccess();
        EXPECT_EQ(protocol->getRwaStarts(), 1);
        return;
    }
    ExpectVisibleFailureThenRetry(GetParam().alert);
}

sim::FirmwareFaultRule Rule(FirmwareSide side, int command, int index, FirmwareFault fault, int value = 0)
{
    return {side, command, index, fault, value, 1};
}

std::vector<RealStackFault> Faults()
{
    const RealStackFault all[] = {
        RealStackFault{"LostAckRewindsToTheBlockStart", {Rule(FirmwareSide::Update, 0x04, 40, FirmwareFault::DropReply)}, false, "", true},
        RealStackFault{"DuplicatedStatusWithALostBlockIsReadBack",
                       {Rule(FirmwareSide::Flash, 0x04, -1, FirmwareFault::DuplicateReply), Rule(FirmwareSide::Flash, 0x01, 2, FirmwareFault::DropRequest)},
                       true, "Something wrong in program...!", true},
        RealStackFault{"AckAskingForTheSameAgain", {Rule(FirmwareSide::Update, 0x04, 20, FirmwareFault::ReplyValue, 1)}, false, "", false},
        RealStackFault{"DuplicateEndReplyStartsTheRwaPartOnce", {Rule(FirmwareSide::Update, 0x05, -1, FirmwareFault::DuplicateReply)}, false, "", false},
        RealStackFault{"BitFlipInTheDeviceFailsTheChecksum", {Rule(FirmwareSide::Update, 0x04, 10, FirmwareFault::CorruptStorage)}, true, "", false},
        RealStackFault{"LostStatusWhileWriting", {Rule(FirmwareSide::Flash, 0x01, 2, FirmwareFault::DropReply)}, true,
                       "Device no response,Please restart!", false}};
    std::vector<RealStackFault> chosen;
    for (const RealStackFault& f : all) {
        if (f.inCi || LongSet()) {
            chosen.push_back(f);
        }
    }
    return chosen;
}

INSTANTIATE_TEST_SUITE_P(UpdaterRealStack, RealStackFaults, ::testing::ValuesIn(Faults()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace updatertest
