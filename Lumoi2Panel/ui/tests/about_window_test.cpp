// The About window: its version line, where the line goes, and its close
// button ending the dialog it is shown in.

#include "about_window.h"
#include "panel_ui_test_support.h"

using namespace juce;
using namespace panel_ui_test;

namespace
{
    constexpr uint32 word (char a, char b, char c, char d)
    {
        return (uint32) (uint8) a << 24 | (uint32) (uint8) b << 16 | (uint32) (uint8) c << 8 | (uint32) (uint8) d;
    }

    std::unique_ptr<AboutWindow> makeAbout()
    {
        auto about = std::make_unique<AboutWindow> ("Lumo i2 Control v2.1", 275, 190);
        about->loadAboutImage();
        const Image clear (Image::ARGB, 41, 23, true);
        about->setupCloseButton (clear, clear);
        // No address in tests: a click must never start a browser.
        about->setupHyperlink (URL());
        return about;
    }
}

TEST (AboutWindow, VersionLinesForKnownAndMissingVersions)
{
    const struct { uint32 rwa, stc; const char* line; } cases[] = {
        { word (0, '1', '2', '3'), word ('0', '2', '0', '7'),
          "Lumo i2 Control v2.1  -  RWA: v1.23  -  STC: v02.07" },
        { 0, word (0, '1', 0, '4'), "Lumo i2 Control v2.1  -  RWA: v not available  -  STC: v1.4" },
        { word ('a', 'b', 'c', 'd'), 0, "Lumo i2 Control v2.1  -  RWA: vAB.CD  -  STC: v not available" },
        { 0, 0, "Lumo i2 Control v2.1  -  RWA: v not available  -  STC: v not available" },
    };

    auto about = makeAbout();
    EXPECT_EQ (about->getLines(), StringArray ("Lumo i2 Control v2.1"));

    for (const auto& c : cases)
    {
        about->setLines (AboutWindow::firmwareLines (c.rwa, c.stc));
        EXPECT_EQ (about->getLines().joinIntoString ("  -  "), c.line);
    }

    EXPECT_EQ (firmwareVersionToString (0), " is not available");
    EXPECT_EQ (firmwareVersionToString (word (0, 0, 0, 0x31)), ".1");
}

TEST (AboutWindow, LineStartsAtItsXOrEndsAtTheRightEdge)
{
    auto about = makeAbout();
    EXPECT_EQ (about->getBounds(), Rectangle<int> (570, 212));
    EXPECT_EQ (about->getCloseButton().getBounds(), Rectangle<int> (109, 166, 41, 23));
    EXPECT_EQ (about->getHyperlink().getBounds(), Rectangle<int> (59, 140, 138, 20));

    const Font font (15.0f);
    about->setLines ({});
    const auto shortLine = about->getTextBounds (font);
    EXPECT_EQ (shortLine.getPosition(), Point<int> (275, 190));
    EXPECT_EQ (shortLine.getWidth(), (int) std::ceil (font.getStringWidthFloat ("Lumo i2 Control v2.1")) + 25);

    about->setLines (AboutWindow::firmwareLines (word (0, '1', '2', '3'), 0));
    const auto longLine = about->getTextBounds (font);
    EXPECT_EQ (longLine.getRight(), 570);
    EXPECT_LT (longLine.getX(), 275);
}

TEST (AboutWindow, CloseButtonEndsTheDialogItIsShownIn)
{
    ASSERT_TRUE (hasDisplay()) << "the desktop tests run under Xvfb (see test.sh)";

    auto about = makeAbout();
    about->setLines (AboutWindow::firmwareLines (word (0, '1', '2', '3'), word (0, '2', '0', '7')));
    writeScreenshot (snapshot (*about));

    // On its own, the button has no dialog to end, and clicking it is harmless.
    about->setTopLeftPosition (600, 200);
    about->addToDesktop (0);
    about->setVisible (true);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return about->isShowing(); }));
    PeerMouse mouse;
    mouse.click (*about, { 129, 177 });
    runMessageLoopFor (20);
    about->removeFromDesktop();

    DialogWindow window ("About Lumo i2 Control", Colours::black, true, false);
    window.setUsingNativeTitleBar (false);
    window.setContentNonOwned (about.get(), true);
    window.setTopLeftPosition (600, 200);
    window.addToDesktop();
    window.setVisible (true);

    int result = -1;
    window.enterModalState (true, ModalCallbackFunction::create ([&result] (int r) { result = r; }), false);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return window.isShowing() && window.getPeer() != nullptr; }));
    runMessageLoopFor (30);
    writeScreenshot (snapshot (window), "_dialog");

    mouse.click (*about, { 129, 177 });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return result != -1; }));
    EXPECT_EQ (result, AboutWindow::resultOk);
    window.clearContentComponent();
}
