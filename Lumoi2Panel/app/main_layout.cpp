#include "main_layout.h"

namespace MainLayout
{

const std::vector<Place>& designTable()
{
    static const std::vector<Place> table = [] {
        std::vector<Place> t;
        const auto row = [&t] (std::initializer_list<const char*> names, std::initializer_list<int> xs, int y, int w, int h)
        {
            auto x = xs.begin();
            for (auto* name : names)
                t.push_back ({ name, *x++, y, w, h });
        };

        row ({ "switch0", "switch1" }, { 64, 188 }, 112, 56, 32);
        row ({ "ledA", "ledB" }, { 165, 235 }, 1300, 24, 24);
        row ({ "resync" }, { 297 }, 1288, 48, 48);
        row ({ "muteAll" }, { 228 }, 716, 48, 48);
        row ({ "m_48V1", "m_48V2" }, { 4, 148 }, 184, 48, 48);
        row ({ "m_mono12" }, { 100 }, 184, 48, 48);
        row ({ "m_stereo12" }, { 100 }, 184, 48, 48);
        row ({ "m_monoPB1", "m_monoVC1", "m_monoVC2" }, { 287, 411, 535 }, 184, 48, 48);
        row ({ "m_phase1", "m_phase2" }, { 52, 196 }, 184, 48, 48);
        row ({ "muteIn0", "muteIn1", "muteIn2", "muteIn3", "muteIn4" }, { 4, 128, 252, 376, 500 }, 656, 48, 48);
        row ({ "soloIn0", "soloIn1", "soloIn2", "soloIn3", "soloIn4" }, { 72, 196, 320, 444, 568 }, 656, 48, 48);
        row ({ "muteOut0", "muteOut1" }, { 376, 500 }, 1308, 48, 48);
        row ({ "soloOut0", "soloOut1" }, { 418, 542 }, 1308, 48, 48);
        row ({ "source0", "source1" }, { 467, 589 }, 1310, 28, 28);
        row ({ "trg0", "trg1" }, { 444, 568 }, 716, 48, 48);
        for (int i = 0; i < 8; ++i)
        {
            static const char* const ss[] = { "ss0", "ss1", "ss2", "ss3", "ss4", "ss5", "ss6", "ss7" };
            static const char* const ssc[] = { "ssc0", "ssc1", "ssc2", "ssc3", "ssc4", "ssc5", "ssc6", "ssc7" };
            t.push_back ({ ss[i], 138, 868 + 48 * i, 180, 36 });
            t.push_back ({ ssc[i], 322, 868 + 48 * i, 40, 36 });
        }
        row ({ "settings" }, { 560 }, 4, 48, 48);
        row ({ "CB1", "CB2" }, { 8, 132 }, 148, 108, 33);
        row ({ "Mixer Out A", "Mixer HP" }, { 390, 510 }, 784, 94, 94);
        row ({ "hSlider1-0", "hSlider1-1", "hSlider1-2", "hSlider1-3", "hSlider1-4" }, { 4, 128, 252, 376, 500 }, 232, 116, 32);
        row ({ "hSliderSTEREOBalace12", "hSliderSTEREOBalace12b" }, { 4, 128 }, 232, 116, 32);
        row ({ "hSlider2-0", "hSlider2-1" }, { 376, 500 }, 884, 116, 32);
        row ({ "vSlider1-0", "vSlider1-1", "vSlider1-2", "vSlider1-3", "vSlider1-4" }, { 8, 132, 256, 380, 504 }, 264, 40, 392);
        row ({ "vSlider2-0" }, { 380 }, 916, 40, 392);
        row ({ "In1", "In2" }, { 72, 196 }, 268, 8, 380);
        row ({ "PB1", "PB2", "VCOut1", "VCOut2", "VCOut3", "VCOut4" }, { 308, 320, 430, 442, 554, 566 }, 268, 8, 380);
        row ({ "Out1", "Out2", "HP1", "HP2" }, { 432, 444, 556, 568 }, 920, 8, 380);
        row ({ "VCIn1", "VCIn2", "meter10", "meter11" }, { 16, 28, 53, 65 }, 920, 8, 380);
        return t;
    }();
    return table;
}

juce::Rectangle<int> updateButtonBounds (float s) noexcept
{
    return { scaled (444, s) - scaled (170, s), scaled (12, s), scaled (150, s), scaled (32, s) };
}

juce::Rectangle<int> loopbackComboBounds (int textWidth, float s) noexcept
{
    return { scaled (1, s), scaled (806, s), textWidth + scaled (80, s), scaled (40, s) };
}

juce::Point<int> windowSizeForDisplayHeight (int userAreaHeight) noexcept
{
    const auto factor = userAreaHeight >= 1292 ? 0.95f : 0.6f;
    return { (int) ((float) designWidth * factor), (int) ((float) designHeight * factor) };
}

}
