#include "panel_ui_test_support.h"

#include "panel_font.h"

namespace juce
{
    // JUCE's own dispatch step, as MessageManager::runDispatchLoop uses it.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace panel_ui_test
{

namespace
{
    // JUCE's GUI side lives for the whole test program: the message manager,
    // the desktop and the X connection are made once, as in the panel.
    class JuceGuiEnvironment  : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            // JUCE sets up X for threads and installs its X error handlers only
            // in a standalone application, as the panel is; without them an X
            // error (Xvfb has no window manager, so some window-manager atoms
            // do not exist) ends the program.
            juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
            initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
            lookAndFeel = std::make_unique<PanelDefaultLookAndFeel>();
            juce::LookAndFeel::setDefaultLookAndFeel (lookAndFeel.get());
        }

        void TearDown() override
        {
            juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
            lookAndFeel.reset();
            initialiser.reset();
        }

    private:
        std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
        std::unique_ptr<PanelDefaultLookAndFeel> lookAndFeel;
    };

    [[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new JuceGuiEnvironment());
}

bool runMessageLoopUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    }

    return true;
}

void runMessageLoopFor (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    runMessageLoopUntil ([end] { return juce::Time::getMillisecondCounter() >= end; }, milliseconds + 1000);
}

juce::Image snapshot (juce::Component& component)
{
    return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
}

juce::File writeScreenshot (const juce::Image& image, const juce::String& suffix)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto name = juce::String (info->test_suite_name()) + "." + info->name() + suffix + ".png";
    const juce::File folder (LUMO_SCREENSHOT_DIR);
    folder.createDirectory();

    const auto file = folder.getChildFile (name.replaceCharacter ('/', '_'));
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    EXPECT_TRUE (out.openedOk() && png.writeImageToStream (image, out)) << file.getFullPathName();
    return file;
}

juce::Rectangle<int> opaqueBounds (const juce::Image& image, int alphaThreshold)
{
    juce::Rectangle<int> found;
    bool any = false;

    for (int y = 0; y < image.getHeight(); ++y)
    {
        for (int x = 0; x < image.getWidth(); ++x)
        {
            if (image.getPixelAt (x, y).getAlpha() > alphaThreshold)
            {
                const juce::Rectangle<int> pixel (x, y, 1, 1);
                found = any ? found.getUnion (pixel) : pixel;
                any = true;
            }
        }
    }

    return found;
}

int channelDistance (juce::Colour a, juce::Colour b)
{
    return juce::jmax (std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()),
                       std::abs (a.getBlue() - b.getBlue()), std::abs (a.getAlpha() - b.getAlpha()));
}

bool hasDisplay()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

//==============================================================================
juce::int64 PeerMouse::nextTime (juce::int64 gap)
{
    static juce::int64 latest = 0;
    latest = juce::jmax (latest + gap, juce::Time::currentTimeMillis());
    return latest;
}

void PeerMouse::send (juce::Component& component, juce::Point<int> p, juce::ModifierKeys buttons)
{
    auto* peer = component.getPeer();
    ASSERT_NE (peer, nullptr) << "the component is not on the desktop";
    const auto onPeer = peer->getComponent().getLocalPoint (&component, p.toFloat());
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, onPeer, buttons,
                            juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, nextTime());
}

void PeerMouse::press (juce::Component& component, juce::Point<int> p)
{
    pressed = &component;
    last = p;
    send (component, p, juce::ModifierKeys::leftButtonModifier);
}

void PeerMouse::dragTo (juce::Point<int> p, int steps)
{
    ASSERT_NE (pressed.getComponent(), nullptr);
    const auto from = last;

    for (int i = 1; i <= steps; ++i)
        send (*pressed, from + (p - from) * i / steps, juce::ModifierKeys::leftButtonModifier);

    last = p;
}

void PeerMouse::release (juce::Point<int> p)
{
    ASSERT_NE (pressed.getComponent(), nullptr);
    send (*pressed, p, juce::ModifierKeys());
    last = p;
}

void PeerMouse::click (juce::Component& component, juce::Point<int> p)
{
    press (component, p);
    release (p);
    // The next click must not count as a second one.
    nextTime (2000);
}

void PeerMouse::doubleClick (juce::Component& component, juce::Point<int> p)
{
    press (component, p);
    release (p);
    press (component, p);
    release (p);
    nextTime (2000);
}

void PeerMouse::moveTo (juce::Component& component, juce::Point<int> p)
{
    send (component, p, juce::ModifierKeys());
}

void PeerMouse::drag (juce::Component& component, juce::Point<int> from, juce::Point<int> to)
{
    press (component, from);
    dragTo (to);
    release (to);
    nextTime (2000);
}

} // namespace panel_ui_test
