// The program Lumo_i2_Control started as a user starts it, under Xvfb, each
// start with a home, a runtime folder and a machine of its own. The machine
// named here is not running, so the panel finds no device: these tests are
// about the program's switches and its single instance.
#include "lumo_application.h"
#include "main_layout.h"

#include "panel_ui_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace juce;

namespace {

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = File::getSpecialLocation(File::tempDirectory).getNonexistentChildFile("panelprogram", {});
        ASSERT_TRUE(folder.createDirectory());
        const char* names[] = {"HOME", "LUMO_MACHINE", "DISPLAY"};
        for (int i = 0; i < 3; ++i) {
            saved[i] = std::getenv(names[i]) != nullptr ? String(std::getenv(names[i])) : String();
        }
        setenv("HOME", folder.getFullPathName().toRawUTF8(), 1);
        setenv("LUMO_MACHINE", folder.getChildFile("machine.sock").getFullPathName().toRawUTF8(), 1);
    }

    void TearDown() override
    {
        const char* names[] = {"HOME", "LUMO_MACHINE", "DISPLAY"};
        for (int i = 0; i < 3; ++i) {
            if (saved[i].isEmpty()) {
                unsetenv(names[i]);
            } else {
                setenv(names[i], saved[i].toRawUTF8(), 1);
            }
        }
        folder.deleteRecursively();
    }

    std::unique_ptr<ChildProcess> Start(const String& arguments)
    {
        auto child = std::make_unique<ChildProcess>();
        StringArray command{LUMO_PANEL_PROGRAM};
        if (arguments.isNotEmpty()) {
            command.add(arguments);
        }
        EXPECT_TRUE(child->start(command, ChildProcess::wantStdErr | ChildProcess::wantStdOut));
        return child;
    }

    // Runs the program to its end; its exit code (-1 when it did not end).
    int Run(const String& arguments, String* output = nullptr, int timeoutMs = 60000)
    {
        auto child = Start(arguments);
        const auto text = child->readAllProcessOutput();
        if (output != nullptr) {
            *output = text;
        }
        return child->waitForProcessToFinish(timeoutMs) ? (int) child->getExitCode() : -1;
    }

    File SettingsFile() const { return folder.getChildFile(".config/Lumoi2Panel/Lumoi2Panel.settings"); }
    File Channel() const { return folder.getChildFile("Lumo_i2_Control.instance"); }

    bool WaitFor(const std::function<bool()>& done, int ms = 60000)
    {
        for (int i = 0; i < ms / 20 && !done(); ++i) {
            Thread::sleep(20);
        }
        return done();
    }

    File folder;
    String saved[3];
};

TEST(ProgramText, VersionSwitchesAndWindowSize)
{
    EXPECT_EQ(PanelProgram::shortVersion("2.1.0.0"), "2.1");
    EXPECT_EQ(PanelProgram::shortVersion("2.0.0.0"), "2.0");
    EXPECT_EQ(PanelProgram::shortVersion("2.1.3.0"), "2.1.3");
    EXPECT_EQ(PanelProgram::shortVersion("3.0.1.0"), "3.0.1");

    // The window's size from the display's user area, in single precision.
    EXPECT_EQ(MainLayout::windowSizeForDisplayHeight(1291), Point<int>(372, 816));
    EXPECT_EQ(MainLayout::windowSizeForDisplayHeight(1292), Point<int>(589, 1292));
    EXPECT_EQ(MainLayout::windowSizeForDisplayHeight(0), Point<int>(372, 816));

    using S = PanelProgram::Switch;
    const std::pair<const char*, S> cases[] = {
        {"/shutdown", S::shutdown}, {"/SHUTDOWN", S::shutdown}, {"/shutdown now", S::none}, {"/default", S::defaults},
        {"/Defaults", S::defaults}, {"/init", S::init},         {"init", S::none},          {"", S::none},
        {"/initx", S::none}};
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(PanelProgram::parseSwitch(text), expected) << text;
    }
}

TEST_F(ProgramTest, WithoutADisplayItSaysSoInOneLineAndFails)
{
    unsetenv("DISPLAY");
    String output;
    const int code = Run({}, &output);
    EXPECT_NE(code, 0);
    EXPECT_EQ(StringArray::fromLines(output.trim()).size(), 1) << output;
    EXPECT_TRUE(output.contains("no display")) << output;
}

TEST_F(ProgramTest, InitAppliesTheDefaultsAndEndsWithItsCode)
{
    ASSERT_TRUE(panel_ui_test::hasDisplay());
    String output;
    // 4321, as Linux hands a process's exit code on: its low 8 bits.
    EXPECT_EQ(Run("/init", &output), Lumoi2UIApplication::EXIT_CODE_INIT_DONE & 0xff) << output;
    EXPECT_TRUE(SettingsFile().existsAsFile());
    EXPECT_FALSE(Channel().exists());
}

TEST_F(ProgramTest, ShutdownOnAFirstStartEndsAtOnce)
{
    ASSERT_TRUE(panel_ui_test::hasDisplay());
    String output;
    EXPECT_EQ(Run("/SHUTDOWN", &output), 0) << output;
    EXPECT_FALSE(SettingsFile().exists());
}

TEST_F(ProgramTest, ASecondStartHandsOverAndShutdownEndsTheFirst)
{
    ASSERT_TRUE(panel_ui_test::hasDisplay());
    auto first = Start({});
    ASSERT_TRUE(WaitFor([&] { return Channel().exists(); })) << first->readAllProcessOutput();

    // Another plain start shows the running panel and ends: never two panels.
    EXPECT_EQ(Run({}), 0);
    EXPECT_TRUE(first->isRunning());

    EXPECT_EQ(Run("/shutdown"), 0);
    ASSERT_TRUE(first->waitForProcessToFinish(60000));
    EXPECT_EQ(first->getExitCode(), 0u) << first->readAllProcessOutput();
    EXPECT_FALSE(Channel().exists());
    // The window's state was kept at the end.
    PropertiesFile::Options options;
    options.applicationName = "Lumoi2Panel";
    options.filenameSuffix = ".settings";
    options.storageFormat = PropertiesFile::storeAsXML;
    PropertiesFile settings(SettingsFile(), options);
    EXPECT_TRUE(settings.containsKey("WindowPosition"));
}

}  // namespace
