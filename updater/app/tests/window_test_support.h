// What the updater's window tests need of JUCE's GUI side: JUCE set up once
// for the test program, the message loop run on the test's thread, the
// mouse as the window system drives it (events to a window's peer, a few
// milliseconds apart, so that JUCE counts clicks and double clicks as from
// the X server), and screenshots written where a person can look at them.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <functional>

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace updater_window_test {

class JuceGuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // JUCE installs its X error handlers only for a standalone application.
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override { initialiser.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};

inline bool runMessageLoopUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (!done()) {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
    }
    return true;
}

inline void runMessageLoopFor(int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    runMessageLoopUntil([end] { return juce::Time::getMillisecondCounter() >= end; }, ms + 1000);
}

inline juce::Image snapshot(juce::Component& c)
{
    return c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f);
}

// <build>/screenshots/updater/<suite>.<test><suffix>.png
inline juce::File writeScreenshot(const juce::Image& image, const juce::String& suffix)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const juce::File folder(LUMO_SCREENSHOT_DIR);
    folder.createDirectory();
    const auto file = folder.getChildFile(juce::String(info->test_suite_name()) + "." + info->name() + suffix + ".png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    EXPECT_TRUE(out.openedOk() && png.writeImageToStream(image, out)) << file.getFullPathName();
    return file;
}

class PeerMouse {
public:
    void click(juce::Component& c, juce::Point<int> p)
    {
        send(c, p, juce::ModifierKeys::leftButtonModifier);
        send(c, p, juce::ModifierKeys());
    }
    void doubleClick(juce::Component& c, juce::Point<int> p)
    {
        click(c, p);
        click(c, p);
    }

private:
    static void send(juce::Component& c, juce::Point<int> p, juce::ModifierKeys buttons)
    {
        static juce::int64 latest = 0;
        latest = juce::jmax(latest + 5, juce::Time::currentTimeMillis());
        auto* peer = c.getPeer();
        ASSERT_NE(peer, nullptr) << "the component is not on the desktop";
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse,
                               peer->getComponent().getLocalPoint(&c, p.toFloat()), buttons,
                               juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                               latest);
    }
};

}  // namespace updater_window_test
