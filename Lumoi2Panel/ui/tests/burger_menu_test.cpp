// The burger menu: its rows built from the panel's menus, rows chosen with
// the mouse through the window's peer, the sub-menu call-out, and the rows'
// drawing.

#include "burger_menu.h"
#include "panel_ui_test_support.h"

using namespace juce;
using namespace panel_ui_test;

namespace
{
    /** The panel's four menus, as a model that records what is chosen. */
    struct RecordingMenus  : public MenuBarModel
    {
        std::vector<std::pair<int, int>> chosen;
        int rate = 48000;

        StringArray getMenuBarNames() override   { return { "File", "Config", "Vireo", "Help" }; }

        PopupMenu getMenuForIndex (int index, const String&) override
        {
            PopupMenu menu;

            if (index == 0)
            {
                menu.addItem (8192, "Open Windows sound settings");
                menu.addItem (8193, "Quit");
            }
            else if (index == 1)
            {
                menu.addItem (8194, "Factory Defaults");
                PopupMenu rates;
                for (int r : { 44100, 48000, 88200, 96000 })
                    rates.addItem (9000 + r / 100, String (r), true, r == rate);
                menu.addSubMenu ("Sample rate: " + String (rate), rates);
                PopupMenu urbs;
                urbs.addSeparator();
                menu.addSubMenu ("USB Buffer", urbs, true, nullptr, false, 8195);
                menu.addSeparator();
                menu.addItem (8196, "Latency", false);
            }
            else if (index == 2)
            {
                for (auto [id, text] : { std::pair { 8197, "Routing" }, { 8198, "Load" }, { 8199, "Save" } })
                    menu.addItem (id, text);
            }
            else if (index == 3)
            {
                menu.addItem (8201, "Allow hardware control", true, true);
                menu.addItem (8202, "About");
            }

            return menu;
        }

        void menuItemSelected (int id, int topLevelIndex) override   { chosen.emplace_back (id, topLevelIndex); }
    };

    struct BurgerFixture  : public ::testing::Test
    {
        RecordingMenus menus;
        ZovBurgerMenuLookAndFeel lookAndFeel;
        ZovBurgerMenuComponent burger;
        PeerMouse mouse;

        BurgerFixture()
        {
            lookAndFeel.setColour (PopupMenu::backgroundColourId, Colour (0xff444c4a));
            lookAndFeel.setColour (ListBox::backgroundColourId, Colour (0xff444c4a));
            lookAndFeel.setColour (PopupMenu::textColourId, Colours::white);
            lookAndFeel.setColour (PopupMenu::headerTextColourId, Colour (0xff40e0d0));
            burger.setLookAndFeel (&lookAndFeel);
            burger.setModel (&menus);
        }

        ~BurgerFixture() override
        {
            burger.setLookAndFeel (nullptr);
        }

        void show()
        {
            ASSERT_TRUE (hasDisplay()) << "the desktop tests run under Xvfb (see test.sh)";
            burger.setBounds (1300, 100, 300, 620);
            burger.addToDesktop (0);
            burger.setVisible (true);
            ASSERT_TRUE (runMessageLoopUntil ([&] { return burger.isShowing() && burger.getPeer() != nullptr; }));
        }

        int rowOf (const String& text) const
        {
            const auto& rows = burger.getRows();
            for (int i = 0; i < rows.size(); ++i)
                if (rows.getReference (i).item.text == text)
                    return i;
            return -1;
        }

        Point<int> centreOfRow (int row) const
        {
            const auto h = const_cast<ZovBurgerMenuComponent&> (burger).getListBox().getRowHeight();
            return { 150, row * h + h / 2 };
        }
    };
}

TEST_F (BurgerFixture, RowsAreHeadersAndTheItemsOfEachMenuWithoutDescending)
{
    const struct { bool header; int top; const char* text; bool subMenu; bool separator; } expected[] = {
        { true, 0, "File", false, false },
        { false, 0, "Open Windows sound settings", false, false },
        { false, 0, "Quit", false, false },
        { true, 1, "Config", false, false },
        { false, 1, "Factory Defaults", false, false },
        { false, 1, "Sample rate: 48000", true, false },
        // A sub-menu of separators only, with an id, is not drawn as a sub-menu.
        { false, 1, "USB Buffer", false, false },
        { false, 1, "", false, true },
        { false, 1, "Latency", false, false },
        { true, 2, "Vireo", false, false },
        { false, 2, "Routing", false, false },
        { false, 2, "Load", false, false },
        { false, 2, "Save", false, false },
        { true, 3, "Help", false, false },
        { false, 3, "Allow hardware control", false, false },
        { false, 3, "About", false, false },
    };

    const auto& rows = burger.getRows();
    ASSERT_EQ (rows.size(), (int) std::size (expected));
    EXPECT_EQ (burger.getListBox().getModel()->getNumRows(), rows.size());

    for (int i = 0; i < rows.size(); ++i)
    {
        const auto& row = rows.getReference (i);
        const auto& e = expected[i];
        EXPECT_EQ (row.isMenuHeader, e.header) << i;
        EXPECT_EQ (row.topLevelMenuIndex, e.top) << i;
        EXPECT_EQ (row.item.text, e.text) << i;
        EXPECT_EQ (ZovBurgerMenuComponent::hasSubMenu (row.item), e.subMenu) << i;
        EXPECT_EQ (row.item.isSeparator, e.separator) << i;
    }

    // No model: no rows. The same model again rebuilds from its present menus.
    burger.setModel (nullptr);
    EXPECT_EQ (burger.getRows().size(), 0);
    burger.setModel (&menus);
    menus.rate = 96000;
    burger.setModel (&menus);
    EXPECT_EQ (burger.getRows()[5].item.text, "Sample rate: 96000");

    // The row height follows the look-and-feel's pop-up font.
    EXPECT_EQ (burger.getListBox().getRowHeight(), roundToInt (2.0f * lookAndFeel.getPopupMenuFont().getHeight()));
}

TEST_F (BurgerFixture, ClicksThroughThePeerChooseTheRowsItems)
{
    show();

    const struct { const char* row; int id; int top; } cases[] = {
        { "Quit", 8193, 0 },
        { "Factory Defaults", 8194, 1 },
        { "Save", 8199, 2 },
        { "About", 8202, 3 },
        { "Open Windows sound settings", 8192, 0 },
    };

    for (const auto& c : cases)
    {
        menus.chosen.clear();
        mouse.click (burger, centreOfRow (rowOf (c.row)));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! menus.chosen.empty(); })) << c.row;
        runMessageLoopFor (30);
        ASSERT_EQ (menus.chosen.size(), 1u) << c.row;
        EXPECT_EQ (menus.chosen[0], std::pair (c.id, c.top)) << c.row;
        EXPECT_EQ (burger.getListBox().getSelectedRow(), -1) << c.row;
    }

    writeScreenshot (snapshot (burger));

    // Headers choose nothing; neither does a press dragged out of the list
    // and released above, below or beside it.
    menus.chosen.clear();
    mouse.click (burger, centreOfRow (rowOf ("Vireo")));
    const auto about = centreOfRow (rowOf ("About"));
    for (const auto outside : { Point<int> (about.x, -15), Point<int> (about.x, 640), Point<int> (-20, about.y),
                                Point<int> (330, about.y) })
    {
        mouse.press (burger, about);
        mouse.dragTo (outside);
        mouse.release (outside);
        runMessageLoopFor (10);
    }
    runMessageLoopFor (50);
    EXPECT_TRUE (menus.chosen.empty()) << menus.chosen.size() << " chosen, first id " << menus.chosen[0].first;

    // A press dragged within the list and released there still chooses.
    mouse.press (burger, about);
    mouse.dragTo (about + Point<int> (40, 3));
    mouse.release (about + Point<int> (40, 3));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! menus.chosen.empty(); }));
    EXPECT_EQ (menus.chosen[0], std::pair (8202, 3));
}

TEST_F (BurgerFixture, SubMenuRowOpensItsListInACallOutAndAChoiceReachesTheModel)
{
    show();
    const auto windows = Desktop::getInstance().getNumComponents();

    mouse.click (burger, centreOfRow (rowOf ("Sample rate: 48000")));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return burger.getCallOutBox() != nullptr && burger.getCallOutBox()->isShowing(); }));
    auto* box = burger.getCallOutBox();
    EXPECT_EQ (Desktop::getInstance().getNumComponents(), windows + 1);

    // The row itself posts its id 0 to the model, as a menu bar's would.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! menus.chosen.empty(); }));
    EXPECT_EQ (menus.chosen[0], std::pair (0, 1));
    menus.chosen.clear();

    CustomPopupMenuComponent* list = nullptr;
    for (auto* child : box->getChildren())
        if (auto* l = dynamic_cast<CustomPopupMenuComponent*> (child))
            list = l;
    ASSERT_NE (list, nullptr);
    ASSERT_EQ (list->getItems().size(), 4);
    EXPECT_EQ (list->getBounds().getWidth(), 200);
    EXPECT_EQ (list->getBounds().getHeight(), 4 * 28);

    // Hovering highlights the row under the pointer; leaving clears it.
    mouse.moveTo (*list, { 100, 2 * 28 + 5 });
    EXPECT_EQ (list->getHighlightedIndex(), 2);
    runMessageLoopFor (50);
    writeScreenshot (snapshot (*box), "_callout");
    mouse.moveTo (*list, { 100, -40 });
    EXPECT_EQ (list->getHighlightedIndex(), -1);

    // A press on an item released above the list chooses nothing and keeps
    // the box open.
    mouse.press (*list, { 100, 14 });
    mouse.dragTo ({ 100, -5 });
    mouse.release ({ 100, -5 });
    runMessageLoopFor (50);
    EXPECT_TRUE (menus.chosen.empty());
    ASSERT_NE (burger.getCallOutBox(), nullptr);

    // Choosing "88200" closes the box; the model gets its id with no menu index.
    mouse.click (*list, { 100, 2 * 28 + 14 });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! menus.chosen.empty() && burger.getCallOutBox() == nullptr; }));
    EXPECT_EQ (menus.chosen[0], std::pair (9882, -1));
    EXPECT_EQ (Desktop::getInstance().getNumComponents(), windows);
}

TEST (ZovBurgerMenuLookAndFeel, SubMenuValueIsDrawnRightAlignedInOrangeBeforeTheArrow)
{
    ZovBurgerMenuLookAndFeel lookAndFeel;
    lookAndFeel.setColour (PopupMenu::textColourId, Colours::white);
    const Rectangle<int> area (0, 0, 300, 34);

    const auto draw = [&] (const String& text, bool subMenu)
    {
        Image image (Image::ARGB, area.getWidth(), area.getHeight(), true);
        Graphics g (image);
        g.fillAll (Colour (0xff444c4a));
        lookAndFeel.drawPopupMenuItem (g, area, false, true, false, false, subMenu, text, {}, nullptr, nullptr);
        return image;
    };

    const auto orangeColumns = [] (const Image& image)
    {
        Range<int> found;
        for (int x = 0; x < image.getWidth(); ++x)
            for (int y = 0; y < image.getHeight(); ++y)
                if (channelDistance (image.getPixelAt (x, y), Colour (0xffffa500)) < 40)
                    found = found.isEmpty() ? Range<int> (x, x + 1) : found.getUnionWith (x);
        return found;
    };

    const auto withValue = draw ("Sample rate: 48000", true);
    writeScreenshot (withValue);

    // r = area less 1, less 5 each side, less the icon column (r height / 1.3);
    // then the arrow strip, 3 pixels, and 15 more before the value ends.
    const auto arrowStrip = (int) (0.6f * Font (17.0f).getAscent());
    const auto valueRight = 300 - 1 - 5 - arrowStrip - 3 - 15;
    const auto labelEnd = 1 + 5 + roundToInt (32.0f / 1.3f) + (int) std::ceil (Font (17.0f).getStringWidthFloat ("Sample rate:"));
    const auto orange = orangeColumns (withValue);
    ASSERT_FALSE (orange.isEmpty());
    EXPECT_LE (orange.getEnd(), valueRight);
    EXPECT_GE (orange.getEnd(), valueRight - 3);
    EXPECT_GT (orange.getStart(), labelEnd);

    // Without a colon, only the label, nothing in orange.
    EXPECT_TRUE (orangeColumns (draw ("USB Buffer", true)).isEmpty());
    EXPECT_TRUE (orangeColumns (draw ("Factory Defaults", false)).isEmpty());
}
