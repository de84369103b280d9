// The mini mixer: which cross-points each fader shows, the highlights, the
// layout, and that setting levels never reaches the faders' listeners.

#include "mini_mixer.h"
#include "panel_ui_test_support.h"

using namespace juce;
using namespace panel_ui_test;

namespace
{
    struct CountingListener  : public Slider::Listener
    {
        int changes = 0;
        void sliderValueChanged (Slider*) override   { ++changes; }
    };

    struct MiniMixerFixture  : public ::testing::Test
    {
        LumoMiniMixerComponenti2 mixer;
        OwnedArray<Slider> faders;
        CountingListener listener;
        std::array<double, 48> matrix;

        MiniMixerFixture()
        {
            matrix.fill (-90.0);
            Array<Slider*> list;

            for (int i = 0; i < 5; ++i)
            {
                auto* fader = faders.add (new Slider ("mini" + String (i)));
                fader->addListener (&listener);
                list.add (fader);
            }

            mixer.setSliders (list);
            mixer.setSize (100, 120);
        }

        ~MiniMixerFixture() override
        {
            for (auto* fader : faders)
                fader->removeListener (&listener);
        }

        double& at (int row, int column)    { return matrix[(size_t) (row * 6 + column)]; }
    };
}

TEST_F (MiniMixerFixture, EachFaderShowsTheLouderOfItsPairOnTheFloor)
{
    // (row, column, dB) cross-points set above the floor, the pair
    // (left, right), and the five levels expected.
    const struct Case
    {
        const char* what;
        std::vector<std::tuple<int, int, double>> gains;
        int left, right;
        std::array<double, 5> expected;
    } cases[] = {
        { "all at the floor", {}, 2, 3, { -90, -90, -90, -90, -90 } },
        { "below the floor stays at the floor", { { 2, 2, -120.0 }, { 3, 3, -95.0 } }, 2, 3, { -90, -90, -90, -90, -90 } },
        { "input 1 takes the louder side", { { 2, 2, -12.0 }, { 2, 3, -6.0 } }, 2, 3, { -6, -90, -90, -90, -90 } },
        { "input 2, left louder", { { 3, 2, -3.5 }, { 3, 3, -40.0 } }, 2, 3, { -90, -3.5, -90, -90, -90 } },
        { "playback: DAW 1 left against DAW 2 right", { { 0, 2, -20.0 }, { 1, 3, -10.0 }, { 1, 2, 0.0 }, { 0, 3, 0.0 } },
          2, 3, { -90, -90, -10, -90, -90 } },
        { "virtual 1/2: VC 1 left against VC 2 right", { { 4, 2, -8.0 }, { 5, 3, -30.0 }, { 5, 2, 0.0 } },
          2, 3, { -90, -90, -90, -8, -90 } },
        { "virtual 3/4: VC 3 left against VC 4 right", { { 6, 2, -50.0 }, { 7, 3, -1.0 }, { 6, 3, 0.0 } },
          2, 3, { -90, -90, -90, -90, -1 } },
        { "the headphone pair reads columns 0 and 1", { { 2, 0, -7.0 }, { 3, 1, -9.0 }, { 0, 0, -4.0 }, { 1, 1, -2.0 },
                                                       { 4, 0, -5.0 }, { 7, 1, -6.0 }, { 2, 2, 0.0 } },
          0, 1, { -7, -9, -2, -5, -6 } },
        { "a value that is not a number counts as the floor", { { 2, 2, std::nan ("") }, { 2, 3, -30.0 } },
          2, 3, { -30, -90, -90, -90, -90 } },
    };

    for (const auto& c : cases)
    {
        matrix.fill (-90.0);
        for (const auto& [row, column, dB] : c.gains)
            at (row, column) = dB;

        mixer.setLevels (matrix, c.left, c.right);

        for (int i = 0; i < 5; ++i)
        {
            EXPECT_DOUBLE_EQ (mixer.getLevel (i), c.expected[(size_t) i]) << c.what << ": fader " << i;
            EXPECT_DOUBLE_EQ (faders[i]->getValue(), c.expected[(size_t) i]) << c.what << ": fader " << i;
        }
    }

    EXPECT_EQ (listener.changes, 0) << "setting levels must not act like a user's move";
}

TEST_F (MiniMixerFixture, HighlightsColourTheirFadersAndClearBackToTheLookAndFeel)
{
    const Colour highlight (LumoMiniMixerComponenti2::highlightColour);
    const Colour plain (0xff555555);

    const struct { std::array<bool, 4> flags; std::array<bool, 5> lit; } cases[] = {
        { { true, false, false, false }, { true, true, false, false, false } },
        { { false, true, false, true }, { false, false, true, false, true } },
        { { false, false, true, false }, { false, false, false, true, false } },
        { { false, false, false, false }, { false, false, false, false, false } },
        { { true, true, true, true }, { true, true, true, true, true } },
    };

    for (const auto& c : cases)
    {
        mixer.setHighlights (c.flags);

        for (int i = 0; i < 5; ++i)
        {
            EXPECT_EQ (faders[i]->findColour (Slider::trackColourId), c.lit[(size_t) i] ? highlight : plain) << i;
            EXPECT_EQ (faders[i]->isColourSpecified (Slider::trackColourId), c.lit[(size_t) i]) << i;
        }
    }
}

TEST_F (MiniMixerFixture, FadersAreStyledAndShareTheWidthFromTheLeft)
{
    for (auto* fader : faders)
    {
        EXPECT_EQ (fader->getParentComponent(), &mixer);
        EXPECT_TRUE (fader->isVisible());
        EXPECT_EQ (fader->getSliderStyle(), Slider::LinearVertical);
        EXPECT_EQ (fader->getTextBoxPosition(), Slider::NoTextBox);
        EXPECT_EQ (fader->getMinimum(), -90.0);
        EXPECT_EQ (fader->getMaximum(), 0.0);
        EXPECT_EQ (fader->getInterval(), 0.5);
        EXPECT_NE (dynamic_cast<CustomLookAndFeel*> (&fader->getLookAndFeel()), nullptr);
    }

    for (const auto& [width, column] : { std::pair { 100, 20 }, std::pair { 103, 20 }, std::pair { 9, 1 } })
    {
        mixer.setSize (width, 120);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ (faders[i]->getBounds(), Rectangle<int> (i * column, 0, column, 120)) << width;
    }
}

TEST_F (MiniMixerFixture, DrawnWithLevelsAndHighlights)
{
    matrix.fill (-90.0);
    at (2, 2) = 0.0;
    at (3, 3) = -20.0;
    at (0, 2) = -6.0;
    at (5, 3) = -45.0;
    mixer.setSize (150, 160);
    mixer.setLevels (matrix, 2, 3);
    mixer.setHighlights ({ false, true, false, false });

    const auto shot = snapshot (mixer);
    writeScreenshot (shot.rescaled (300, 320, Graphics::lowResamplingQuality), "_x2");

    // The playback fader's track is drawn in the highlight, the first
    // fader's thumb at the top (0 dB) in orange.
    const auto playback = faders[2]->getBounds();
    int highlighted = 0, orangeAtTop = 0;
    for (int y = 0; y < shot.getHeight(); ++y)
        for (int x = playback.getX(); x < playback.getRight(); ++x)
            highlighted += channelDistance (shot.getPixelAt (x, y), Colour (LumoMiniMixerComponenti2::highlightColour)) < 8 ? 1 : 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < faders[0]->getRight(); ++x)
            orangeAtTop += channelDistance (shot.getPixelAt (x, y), Colour (0xffffa500)) < 8 ? 1 : 0;

    EXPECT_GT (highlighted, 20);
    EXPECT_GT (orangeAtTop, 5);
}
