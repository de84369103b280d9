// The updater's hand-over with the control panel through the platform's
// process list and process start, with the panel played by a stand-in
// program on a machine.
#include "panel_handover.h"

#include "standin_panel.h"

#include "machine.h"
#include "process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>

using namespace juce;
using updatertest::StandInPanel;

namespace {

String Text(const std::u16string& s)
{
    String result;
    for (char16_t c : s)
        result += String::charToString((juce_wchar) c);
    return result;
}

class PanelHandOverTest : public ::testing::Test {
protected:
    PanelHandOverTest()
    {
        updater = platform::ProcessReference(machine.GetKernel().Processes().Create("Lumoi2FWUpdater.exe"));
        inUpdater.emplace(updater.Get());
    }

    ~PanelHandOverTest() override
    {
        inUpdater.reset();
    }

    int RunningPanels() { return UpdaterProgram::countRunningProcesses(UpdaterProgram::panelExecutableName); }

    // The panel as the user left it: running, started without arguments.
    void StartPanel(StandInPanel& panel)
    {
        const auto starts = panel.Arguments().size();
        ASSERT_EQ(UpdaterProgram::runProgram(Text(panel.at), {}), UpdaterProgram::StartResult::started);
        ASSERT_TRUE(panel.WaitForStarts(starts + 1));
        ASSERT_EQ(RunningPanels(), 1);
    }

    static bool WaitFor(const std::function<bool()>& done)
    {
        for (int i = 0; i < 30'000 && !done(); ++i)
            Thread::sleep(1);
        return done();
    }

    platform::Machine machine;
    platform::ProcessReference updater;
    std::optional<platform::ProcessScope> inUpdater;
};

TEST(PanelArguments, PanelPathIsTheFirstPanelSwitchUnquotedAndTrimmed)
{
    struct Case {
        StringArray arguments;
        const char* path;
    };
    const Case cases[] = {
        {{}, ""},
        {{"/shutdown"}, ""},
        {{"/panel=C:\\Lumo\\Lumo_i2_Control.exe"}, "C:\\Lumo\\Lumo_i2_Control.exe"},
        {{"/panel=\"C:\\Program Files\\Lumo\\Lumo_i2_Control.exe\""}, "C:\\Program Files\\Lumo\\Lumo_i2_Control.exe"},
        {{"/panel=  \"C:\\a b\\p.exe\"  "}, "C:\\a b\\p.exe"},
        {{"/panel=C:\\x=y\\p.exe"}, "C:\\x=y\\p.exe"},
        {{"-v", "/panel=C:\\first.exe", "/panel=C:\\second.exe"}, "C:\\first.exe"},
        {{"/PANEL=C:\\upper.exe"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.joinIntoString(" "));
        EXPECT_EQ(UpdaterProgram::panelPathFromArguments(c.arguments), String(c.path));
    }
}

// Started without arguments while the panel runs: the panel gets "/shutdown"
// and is gone before the updater goes on; at exit the same program starts
// again without arguments.
TEST_F(PanelHandOverTest, RunningPanelIsStoppedAtStartAndStartedAgainAtExit)
{
    StandInPanel panel;
    StartPanel(panel);

    PanelHandOver handOver(updatertest::kUpdaterPath, {});
    handOver.atStart();
    EXPECT_EQ(handOver.getPanelPath(), Text(updatertest::kPanelPath));
    EXPECT_TRUE(WaitFor([&] { return RunningPanels() == 0; })) << "the panel has quit";
    EXPECT_EQ(panel.Arguments(), (std::vector<std::u16string>{u"", u"/shutdown"}));

    // Nothing runs at the confirmation: nothing is asked to quit.
    handOver.beforeUpdate();
    EXPECT_EQ(panel.Arguments().size(), 2u);

    panel.Rearm();
    handOver.atExit();
    ASSERT_TRUE(panel.WaitForStarts(3));
    EXPECT_EQ(RunningPanels(), 1);
    EXPECT_EQ(panel.Arguments(), (std::vector<std::u16string>{u"", u"/shutdown", u""}));
}

// The process name is matched without regard to letter case.
TEST_F(PanelHandOverTest, PanelFoundWhateverTheCaseOfItsName)
{
    StandInPanel panel(u"C:\\Program Files\\Lumo i2\\LUMO_I2_control.EXE");
    StartPanel(panel);
    EXPECT_EQ(UpdaterProgram::countRunningProcesses("lumo_i2_CONTROL.exe"), 1);

    PanelHandOver handOver(updatertest::kUpdaterPath, {});
    handOver.atStart();
    EXPECT_TRUE(WaitFor([&] { return RunningPanels() == 0; }));
    EXPECT_EQ(panel.Arguments(), (std::vector<std::u16string>{u"", u"/shutdown"}));
}

// "/panel=" names the panel: nothing is searched or stopped at start; at the
// confirmation the panel is stopped only when it runs; at exit it starts.
TEST_F(PanelHandOverTest, NamedPanelIsStoppedOnlyWhenItRunsAtTheConfirmation)
{
    StandInPanel panel;
    PanelHandOver handOver(updatertest::kUpdaterPath, {"/panel=\"" + Text(updatertest::kPanelPath) + "\""});

    handOver.atStart();
    handOver.beforeUpdate();
    EXPECT_TRUE(panel.Arguments().empty()) << "no panel runs: nothing is started or stopped";

    StartPanel(panel);
    handOver.beforeUpdate();
    EXPECT_TRUE(WaitFor([&] { return RunningPanels() == 0; }));
    EXPECT_EQ(panel.Arguments(), (std::vector<std::u16string>{u"", u"/shutdown"}));

    panel.Rearm();
    handOver.atExit();
    ASSERT_TRUE(panel.WaitForStarts(3));
    EXPECT_EQ(RunningPanels(), 1);
    EXPECT_EQ(panel.Arguments().back(), u"");
}

// A panel program that is not there is reported, never started; with no
// panel running and none named, nothing is started at exit.
TEST_F(PanelHandOverTest, MissingPanelProgramIsReportedAndNothingIsStarted)
{
    EXPECT_EQ(UpdaterProgram::runProgram("C:\\nowhere\\Lumo_i2_Control.exe", {}), UpdaterProgram::StartResult::missing);
    EXPECT_EQ(UpdaterProgram::runProgram({}, {"/shutdown"}), UpdaterProgram::StartResult::missing);

    PanelHandOver nothingRuns(updatertest::kUpdaterPath, {});
    nothingRuns.atStart();
    EXPECT_TRUE(nothingRuns.getPanelPath().isEmpty());
    nothingRuns.atExit();

    PanelHandOver named(updatertest::kUpdaterPath, {"/panel=C:\\nowhere\\Lumo_i2_Control.exe"});
    named.atStart();
    named.beforeUpdate();
    named.atExit();
    EXPECT_EQ(RunningPanels(), 0);
    EXPECT_EQ(platform::gateway::ProcessList().size(), 1u) << "only the updater runs";
}

}  // namespace
