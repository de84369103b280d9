// The updater's window as a user meets it: on the desktop, driven through its
// peer with the mouse and keys, showing the engines' update against the
// simulated device in virtual time. Each test that shows the window writes
// screenshots to <build>/screenshots/panelui.
#include "panel_handover.h"
#include "updater_component.h"

#include "standin_panel.h"

#include "machine.h"
#include "process.h"

#include "window_test_support.h"
#include "sim_update_rig.h"

#include <gtest/gtest.h>

using namespace juce;
using namespace updater_window_test;
using updatertest::RigOptions;
using updatertest::UpdateRig;
using Phase = FirmwareUpdateProtocol::Phase;

namespace {

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new JuceGuiEnvironment());

constexpr std::uint64_t kBudgetMs = 200'000;

RigOptions SmallParts(RigOptions options = {})
{
    options.stcBytes = 8192;
    options.rwaBytes = 32768;
    return options;
}

// The top-level window of the given kind that is showing, if any.
template <typename Kind>
Kind* ShowingWindow()
{
    for (int i = 0; i < TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* w = dynamic_cast<Kind*> (TopLevelWindow::getTopLevelWindow (i)); w != nullptr && w->isShowing())
            return w;
    return nullptr;
}

TextButton* ButtonWithText (Component& parent, const String& text)
{
    for (auto* child : parent.getChildren())
        if (auto* b = dynamic_cast<TextButton*> (child); b != nullptr && b->getButtonText() == text)
            return b;
    return nullptr;
}

class UpdaterWindowTest : public ::testing::Test {
protected:
    void Start(const RigOptions& options = SmallParts())
    {
        ASSERT_NE(Desktop::getInstance().getDisplays().getPrimaryDisplay(), nullptr) << "the tests need a display";
        rig = std::make_unique<UpdateRig>(options);
        OpenWindow();
        if (options.deviceAttached)
            rig->Plug(false);
        window->deviceArrived(options.partner);
        ASSERT_TRUE(RunUntil([&] { return window->getUpdateButton().isEnabled(); }, 10'000));
    }

    // A new updater on the rig's device: the window and the engines behind it.
    void OpenWindow()
    {
        if (window != nullptr)
            window->removeFromDesktop();
        rig->protocol.reset();
        rig->executor.runPosted();
        window = std::make_unique<UpdaterMainComponent>();
        rig->protocol = std::make_unique<FirmwareUpdateProtocol>(
            rig->executor, rig->ports, rig->settings, ManufacturerId::product(), window->getView(),
            FirmwareParts{rig->stc, rig->rwa}, nullptr);
        window->attach(rig->executor, *rig->protocol);
        window->onAutoClose = [this](int code) { exitCode = code; };
        window->setTopLeftPosition(400, 300);
        window->addToDesktop(ComponentPeer::windowHasTitleBar);
        window->setVisible(true);
        ASSERT_TRUE(runMessageLoopUntil([&] { return window->isShowing() && window->getPeer() != nullptr; }));
    }

    void TearDown() override
    {
        if (auto* alert = ShowingWindow<AlertWindow>())
            alert->exitModalState(0);
        runMessageLoopFor(10);
        if (rig != nullptr) {
            rig->protocol.reset();
            rig->executor.runPosted();
        }
        window.reset();
        ModalComponentManager::getInstance()->cancelAllModalComponents();
        runMessageLoopFor(10);
    }

    // Virtual time for the engines and the device, with the message loop
    // turned between steps so that the window paints and boxes open.
    bool RunUntil(const std::function<bool()>& done, std::uint64_t ms)
    {
        return rig->RunUntil([&] {
            for (int i = 0; i < 50 && juce::dispatchNextMessageOnSystemQueue(true); ++i) {
            }
            return done();
        }, ms);
    }

    void ClickUpdate()
    {
        mouse.click(window->getUpdateButton(), window->getUpdateButton().getLocalBounds().getCentre());
        runMessageLoopFor(20);
    }

    // Update, then the box's OK, as the user clicks them.
    void ConfirmUpdate()
    {
        ClickUpdate();
        AlertWindow* box = nullptr;
        ASSERT_TRUE(runMessageLoopUntil([&] { return (box = ShowingWindow<AlertWindow>()) != nullptr; }, 2000));
        EXPECT_EQ(box->getName(), "Lumo i2 firmware upload");
        auto* ok = ButtonWithText(*box, "OK");
        ASSERT_NE(ok, nullptr);
        mouse.click(*ok, ok->getLocalBounds().getCentre());
        ASSERT_TRUE(runMessageLoopUntil([&] { return ShowingWindow<AlertWindow>() == nullptr && window->isUpdating(); }, 2000));
        rig->Run(1);
    }

    void PowerOff()
    {
        rig->device->PowerOff();
        for (auto* list : {&rig->ports.ins, &rig->ports.outs})
            for (auto& p : *list)
                if (p.device == 0 || p.device == -2)
                    p.present = false;
        window->deviceRemoved();
        rig->Run(10);
    }

    void PowerOn(bool partner = false)
    {
        rig->Plug(false);
        window->deviceArrived(partner);
        rig->Run(10);
    }

    bool Succeeded() const
    {
        return rig->protocol->getPhase() == Phase::Done && window->getDoneButton().isVisible();
    }

    void ExpectExact()
    {
        EXPECT_TRUE(rig->DeviceHoldsParts());
        EXPECT_TRUE(rig->UntouchedRegionsIntact());
        EXPECT_EQ(rig->device->Counters().protocolViolations, 0u);
    }

    // The bar climbs towards a new value at JUCE's pace on the wall clock
    // (80 % a second): `settleMs` lets it get there before the picture.
    void Screenshot(const String& suffix, int settleMs = 0)
    {
        if (settleMs > 0)
            runMessageLoopFor(settleMs);
        const auto file = writeScreenshot(snapshot(*window), suffix);
        EXPECT_TRUE(file.existsAsFile()) << file.getFullPathName();
    }

    std::unique_ptr<UpdateRig> rig;
    std::unique_ptr<UpdaterMainComponent> window;
    PeerMouse mouse;
    int exitCode = -1;
};

// The whole update from the window: the versions, the confirmation, the bar
// moving through every step with its text, Done, the power-off that closes the
// program with code 2, and the device holding both parts.
TEST_F(UpdaterWindowTest, WholeUpdateShowsEveryStepAndClosesAfterThePowerOff)
{
    Start();
    ASSERT_TRUE(RunUntil([&] { return window->getRwaVersionText().isNotEmpty(); }, 5000));
    EXPECT_EQ(window->getMessageText(), "Lumo i2\nis connected!");
    EXPECT_TRUE(window->getStcVersionText().startsWith("Current STC  v01.05"));
    EXPECT_TRUE(window->getRwaVersionText().contains("update to: v02.01"));
    EXPECT_FALSE(window->isProgressShown());
    Screenshot("_1_start");

    ConfirmUpdate();
    EXPECT_FALSE(window->getUpdateButton().isEnabled());
    EXPECT_TRUE(window->isProgressShown());
    EXPECT_EQ(window->getStepText(), "STC part: looking for the device");

    // The STC data: the bar climbs, Update stays disabled, a second click opens nothing.
    ASSERT_TRUE(RunUntil([&] { return window->getProgressValue() > 0.5 && rig->protocol->getPhase() == Phase::Data; }, kBudgetMs));
    EXPECT_TRUE(window->getStepText().startsWith("STC part: sending data")) << window->getStepText();
    EXPECT_TRUE(window->isProgressShown());
    Screenshot("_2_mid_stc", 1300);
    ClickUpdate();
    EXPECT_EQ(ShowingWindow<AlertWindow>(), nullptr);
    EXPECT_FALSE(window->getUpdateButton().isEnabled());

    // Every step in its order, each with a bar that only moves forward.
    StringArray steps;
    double last = -2.0;
    bool backwards = false, sawMidRwa = false;
    ASSERT_TRUE(RunUntil([&] {
        const auto step = window->getStepText().upToFirstOccurrenceOf("  ", false, false);
        if (steps.isEmpty() || steps[steps.size() - 1] != step) {
            steps.add(step);
            last = -2.0;
        }
        const double v = window->getProgressValue();
        backwards = backwards || (v >= 0.0 && v < last);
        last = v;
        if (!sawMidRwa && step == "RWA part: writing" && v > 0.4) {
            sawMidRwa = true;
            EXPECT_TRUE(window->isProgressShown());
            EXPECT_FALSE(window->getUpdateButton().isEnabled());
            Screenshot("_3_mid_rwa", 1300);
        }
        return Succeeded();
    }, kBudgetMs));
    EXPECT_FALSE(backwards);
    EXPECT_TRUE(sawMidRwa);
    // The device answers the end of the STC part within a millisecond: its
    // verification step shows only when the answer takes longer.
    steps.removeString("STC part: verification");
    EXPECT_EQ(steps.joinIntoString(" | "),
              "STC part: sending data | RWA part: starting | RWA part: checking the flash"
              " | RWA part: erasing | RWA part: writing | Finished");

    EXPECT_TRUE(window->getMessageText().startsWith("Programming completed successfully."));
    EXPECT_TRUE(window->getDoneButton().isEnabled());
    EXPECT_FALSE(window->getUpdateButton().isVisible());
    EXPECT_FALSE(window->isProgressShown());
    ExpectExact();
    Screenshot("_4_done");

    // The user powers the device off: the closing notice, then code 2 without a click.
    PowerOff();
    DialogWindow* notice = nullptr;
    ASSERT_TRUE(runMessageLoopUntil([&] { return (notice = ShowingWindow<DialogWindow>()) != nullptr; }, 2000));
    EXPECT_EQ(notice->getName(), "App will close");
    writeScreenshot(snapshot(*notice), "_5_closing");
    EXPECT_EQ(exitCode, -1);
    ASSERT_TRUE(runMessageLoopUntil([&] { return exitCode != -1; }, UpdaterMainComponent::autoCloseMs + 2000));
    EXPECT_EQ(exitCode, UpdaterMainComponent::exitCodeAfterUpdate);
    EXPECT_EQ(ShowingWindow<DialogWindow>(), nullptr);
}

// A status lost while the flash is written: the window says what happened
// and what to do, offers Update again, and a retry after a power cycle
// installs both parts. Answering the question with Escape changes nothing.
TEST_F(UpdaterWindowTest, FailureSaysWhatHappenedAndARetryFromTheWindowSucceeds)
{
    Start();
    rig->device->AddFault({sim::FirmwareSide::Flash, 0x01, 5, sim::FirmwareFault::DropReply, 0, 1});

    // Escape on the question is "No": nothing starts.
    ClickUpdate();
    AlertWindow* box = nullptr;
    ASSERT_TRUE(runMessageLoopUntil([&] { return (box = ShowingWindow<AlertWindow>()) != nullptr; }, 2000));
    box->getPeer()->handleKeyPress(KeyPress(KeyPress::escapeKey));
    ASSERT_TRUE(runMessageLoopUntil([&] { return ShowingWindow<AlertWindow>() == nullptr; }, 2000));
    runMessageLoopFor(50);
    rig->Run(100);
    EXPECT_EQ(rig->protocol->getPhase(), Phase::Idle);
    EXPECT_TRUE(window->getUpdateButton().isEnabled());

    ConfirmUpdate();
    ASSERT_TRUE(RunUntil([&] { return rig->protocol->getPhase() == Phase::Failed; }, kBudgetMs));
    rig->Run(100);
    EXPECT_TRUE(window->getMessageText().contains("Device no response")) << window->getMessageText();
    EXPECT_TRUE(window->getMessageText().contains("Please try again!")) << window->getMessageText();
    EXPECT_TRUE(window->getUpdateButton().isVisible());
    EXPECT_TRUE(window->getUpdateButton().isEnabled());
    EXPECT_FALSE(window->getDoneButton().isVisible());
    EXPECT_FALSE(window->isProgressShown());
    EXPECT_FALSE(window->isUpdating());
    Screenshot("_failed");

    rig->device->ClearFaults();
    PowerOff();
    EXPECT_EQ(window->getMessageText(), "Please connect your\nLumo i2");
    EXPECT_FALSE(window->getUpdateButton().isEnabled());
    EXPECT_EQ(exitCode, -1);
    rig->Run(1500);
    PowerOn();
    ASSERT_TRUE(RunUntil([&] { return window->getUpdateButton().isEnabled(); }, 10'000));
    ConfirmUpdate();
    ASSERT_TRUE(RunUntil([&] { return Succeeded() || rig->protocol->getPhase() == Phase::Failed; }, kBudgetMs));
    EXPECT_TRUE(Succeeded()) << window->getMessageText();
    ExpectExact();
}

// The device goes away in the middle of the STC part: the window asks for
// it again, and once it is back (its boot loader answering) the user's
// second confirmation installs everything.
TEST_F(UpdaterWindowTest, RemovalMidStcThenAnUpdateFromTheWindowRecovers)
{
    Start();
    ConfirmUpdate();
    ASSERT_TRUE(RunUntil([&] { return rig->protocol->getMessageNumber() >= 100; }, kBudgetMs));
    PowerOff();
    EXPECT_EQ(window->getMessageText(), "Please connect your\nLumo i2");
    EXPECT_FALSE(window->getUpdateButton().isEnabled());
    EXPECT_FALSE(window->isProgressShown());
    EXPECT_FALSE(window->isUpdating());
    EXPECT_EQ(exitCode, -1);

    rig->Run(2000);
    const auto starts = rig->device->Counters().starts;
    PowerOn();
    ASSERT_TRUE(RunUntil([&] { return window->getUpdateButton().isEnabled(); }, 10'000));
    EXPECT_FALSE(rig->device->RunningApplication());
    EXPECT_EQ(window->getStcVersionText(), "");
    ConfirmUpdate();
    ASSERT_TRUE(RunUntil([&] { return Succeeded(); }, kBudgetMs));
    EXPECT_EQ(rig->device->Counters().starts, starts + 1);
    ExpectExact();
}

// The device reboots after the STC part: the RWA part follows its return,
// and a second arrival broadcast while the flash is written does not touch
// the transfer.
TEST_F(UpdaterWindowTest, RebootAfterTheStcPartAndASecondArrivalDuringTheWrite)
{
    Start();
    ConfirmUpdate();
    ASSERT_TRUE(RunUntil([&] { return window->getMessageText() == "Step 1 finished\nBegin to update RWA"; }, kBudgetMs));
    PowerOff();
    EXPECT_TRUE(window->isUpdating());
    EXPECT_FALSE(window->getUpdateButton().isEnabled());
    rig->Run(1500);
    PowerOn();
    ASSERT_TRUE(RunUntil([&] { return rig->protocol->getRwaStarts() == 1; }, 2000));
    ASSERT_TRUE(RunUntil([&] { return window->getStepText().startsWith("RWA part: writing"); }, 60'000));
    const auto progressBefore = window->getProgressValue();
    window->deviceArrived(false);
    rig->Run(200);
    EXPECT_GE(window->getProgressValue(), progressBefore);
    EXPECT_FALSE(window->getUpdateButton().isEnabled());
    ASSERT_TRUE(RunUntil([&] { return Succeeded() || rig->protocol->getPhase() == Phase::Failed; }, kBudgetMs));
    EXPECT_TRUE(Succeeded()) << window->getMessageText();
    EXPECT_EQ(rig->protocol->getRwaStarts(), 1);
    ExpectExact();
}

// One part alone: the partner device's presence turns the RWA option on;
// the service option, shown by a double-click in the corner, writes the STC
// part alone. The other part stays as it was.
TEST_F(UpdaterWindowTest, OnePartAloneByThePartnerOrByTheServiceOption)
{
    struct Case {
        const char* name;
        bool partner;
        bool clickIapOnly;
        const char* finalText;
    };
    const Case cases[] = {
        {"partner present: RWA only", true, false, "Programming completed successfully."},
        {"IAP option: STC only", false, true, "Upload finished!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        RigOptions options = SmallParts();
        options.partner = c.partner;
        options.deviceAttached = !c.partner;   // the partner alone
        Start(options);
        EXPECT_EQ(window->getRwaOnlyToggle().getToggleState(), c.partner);
        const std::vector<std::uint8_t> appBefore(rig->device->ProgramFlash().Application().begin(),
                                                  rig->device->ProgramFlash().Application().end());
        const std::vector<std::uint8_t> norBefore(rig->device->Flash().Bytes().begin(), rig->device->Flash().Bytes().end());

        // The options show only after a double-click in the bottom-right corner.
        EXPECT_FALSE(window->getIapOnlyToggle().isVisible());
        mouse.doubleClick(*window, {400, 200});
        runMessageLoopFor(20);
        EXPECT_TRUE(window->getIapOnlyToggle().isVisible());
        EXPECT_TRUE(window->getRwaOnlyToggle().isVisible());
        if (c.clickIapOnly) {
            auto& toggle = window->getIapOnlyToggle();
            mouse.click(toggle, {8, toggle.getHeight() / 2});
            runMessageLoopFor(20);
            EXPECT_TRUE(toggle.getToggleState());
        }
        Screenshot(c.partner ? "_partner_options" : "_iap_option");
        mouse.doubleClick(*window, {100, 200});
        runMessageLoopFor(20);
        EXPECT_FALSE(window->getIapOnlyToggle().isVisible());

        const auto framesBefore = rig->device->Counters().connects;
        ConfirmUpdate();
        ASSERT_TRUE(RunUntil([&] { return Succeeded() || rig->protocol->getPhase() == Phase::Failed; }, kBudgetMs));
        EXPECT_TRUE(Succeeded()) << window->getMessageText();
        EXPECT_TRUE(window->getMessageText().startsWith(c.finalText)) << window->getMessageText();
        const auto app = rig->device->ProgramFlash().Application();
        const auto nor = rig->device->Flash().Bytes();
        if (c.partner) {
            EXPECT_EQ(rig->device->Counters().connects, framesBefore) << "no update frame goes to the device";
            EXPECT_TRUE(std::equal(appBefore.begin(), appBefore.end(), app.begin()));
            ASSERT_NE(rig->partner, nullptr);
            EXPECT_TRUE(std::equal(rig->rwa.begin(), rig->rwa.end(), rig->partner->Flash().Bytes().begin()));
            EXPECT_EQ(rig->partner->Counters().protocolViolations, 0u);
        } else {
            EXPECT_TRUE(std::equal(rig->stc.begin(), rig->stc.end(), app.begin()));
            EXPECT_TRUE(std::equal(norBefore.begin(), norBefore.end(), nor.begin()));
        }
    }
}

// Closing the window while the firmware is written asks first: Continue
// keeps the update going; Close ends it, and a new updater brings the
// device, left in its boot loader, to the new firmware.
TEST_F(UpdaterWindowTest, ClosingMidUpdateAsksAndANewRunRecoversTheDevice)
{
    Start();
    int closes = 0;
    window->requestClose([&] { ++closes; });
    EXPECT_EQ(closes, 1) << "nothing runs: the window closes at once";

    ConfirmUpdate();
    ASSERT_TRUE(RunUntil([&] { return rig->protocol->getMessageNumber() >= 50; }, kBudgetMs));
    auto ask = [&]() -> AlertWindow* {
        window->requestClose([&] { ++closes; });
        AlertWindow* box = nullptr;
        EXPECT_TRUE(runMessageLoopUntil([&] { return (box = ShowingWindow<AlertWindow>()) != nullptr; }, 2000));
        return box;
    };
    auto answer = [&](AlertWindow* box, const String& button) {
        auto* b = ButtonWithText(*box, button);
        ASSERT_NE(b, nullptr) << button;
        mouse.click(*b, b->getLocalBounds().getCentre());
        ASSERT_TRUE(runMessageLoopUntil([&] { return ShowingWindow<AlertWindow>() == nullptr; }, 2000));
        runMessageLoopFor(50);
    };

    AlertWindow* box = ask();
    ASSERT_NE(box, nullptr);
    writeScreenshot(snapshot(*box), "_question");
    answer(box, "Continue");
    EXPECT_EQ(closes, 1);
    const int before = rig->protocol->getMessageNumber();
    rig->Run(50);
    EXPECT_GT(rig->protocol->getMessageNumber(), before) << "the update goes on";

    box = ask();
    ASSERT_NE(box, nullptr);
    answer(box, "Close");
    EXPECT_EQ(closes, 2);

    // The program ends with the STC part half written; the next one finds the
    // device in its boot loader.
    ASSERT_LT(rig->protocol->getMessageNumber(), 200);
    OpenWindow();
    PowerOff();
    rig->Run(1500);
    PowerOn();
    ASSERT_TRUE(RunUntil([&] { return window->getUpdateButton().isEnabled(); }, 10'000));
    EXPECT_FALSE(rig->device->RunningApplication());
    ConfirmUpdate();
    ASSERT_TRUE(RunUntil([&] { return Succeeded(); }, kBudgetMs));
    ExpectExact();
}

// The hand-over around a whole update: the panel that started the updater
// is asked to quit before the window shows; the user updates in the window;
// the power-off closes the updater with code 2, and the panel starts again
// without arguments.
TEST_F(UpdaterWindowTest, PanelQuitsBeforeTheUpdateAndStartsAgainAfterIt)
{
    platform::Machine machine;
    platform::ProcessReference process(machine.GetKernel().Processes().Create("Lumoi2FWUpdater.exe"));
    platform::ProcessScope inUpdater(process.Get());
    updatertest::StandInPanel panel;
    auto running = [] { return UpdaterProgram::countRunningProcesses(UpdaterProgram::panelExecutableName); };
    ASSERT_EQ(UpdaterProgram::runProgram(String(CharPointer_UTF16(reinterpret_cast<const CharPointer_UTF16::CharType*>(panel.at.c_str()))), {}),
              UpdaterProgram::StartResult::started);
    ASSERT_TRUE(panel.WaitForStarts(1));

    PanelHandOver handOver(updatertest::kUpdaterPath, {});
    handOver.atStart();
    EXPECT_TRUE(runMessageLoopUntil([&] { return running() == 0; }, 30'000));
    EXPECT_EQ(panel.Arguments(), (std::vector<std::u16string>{u"", u"/shutdown"}));

    Start();
    window->onUpdateConfirmed = [&] { handOver.beforeUpdate(); };
    ConfirmUpdate();
    ASSERT_TRUE(RunUntil([&] { return Succeeded() || rig->protocol->getPhase() == Phase::Failed; }, kBudgetMs));
    EXPECT_TRUE(Succeeded()) << window->getMessageText();
    ExpectExact();
    EXPECT_EQ(panel.Arguments().size(), 2u) << "no panel ran at the confirmation";

    PowerOff();
    ASSERT_TRUE(runMessageLoopUntil([&] { return exitCode != -1; }, UpdaterMainComponent::autoCloseMs + 2000));
    EXPECT_EQ(exitCode, 2);
    rig->protocol.reset();
    rig->executor.runPosted();
    window.reset();
    panel.Rearm();
    handOver.atExit();
    ASSERT_TRUE(panel.WaitForStarts(3));
    EXPECT_EQ(panel.Arguments(), (std::vector<std::u16string>{u"", u"/shutdown", u""}));

    // The device starts the new firmware.
    rig->Run(1500);
    rig->Plug(false);
    rig->Run(100);
    EXPECT_TRUE(rig->device->RunningApplication());
}

}  // namespace
