/*
    The side panel's burger menu: the panel's menu-bar model shown a second
    time as a scrolling list. Each top-level menu is a header row followed by
    one row per item; a row with a sub-menu (the rate, USB-buffer and latency
    choices) shows its current value on the right and opens its items in a
    call-out list. A chosen id reaches the model on a later turn of the
    message loop, as it does from a menu bar.
*/
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

//==============================================================================
/** Keeps a menu item's custom component filling a list row. (JUCE has an
    internal class of this name in its own namespace; this one is ours.) */
class CustomMenuBarItemHolder  : public juce::Component
{
public:
    explicit CustomMenuBarItemHolder (const juce::ReferenceCountedObjectPtr<juce::PopupMenu::CustomComponent>&);

    void update (const juce::ReferenceCountedObjectPtr<juce::PopupMenu::CustomComponent>&);
    void resized() override;

private:
    juce::ReferenceCountedObjectPtr<juce::PopupMenu::CustomComponent> custom;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomMenuBarItemHolder)
};

//==============================================================================
/** The list a sub-menu row opens in its call-out box: one 28-pixel row per
    item that is not a separator, 200 pixels wide. */
class CustomPopupMenuComponent  : public juce::Component
{
public:
    static constexpr int rowHeight = 28;
    static constexpr int listWidth = 200;

    CustomPopupMenuComponent (const juce::PopupMenu& subMenu, std::function<void (int)> onItemChosen);

    const juce::Array<juce::PopupMenu::Item>& getItems() const noexcept   { return items; }
    int getHighlightedIndex() const noexcept                              { return highlightedIndex; }

    void paint (juce::Graphics&) override;
    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    juce::Array<juce::PopupMenu::Item> items;
    std::function<void (int)> onItemChosen;
    int highlightedIndex = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomPopupMenuComponent)
};

//==============================================================================
class ZovBurgerMenuComponent  : public juce::Component,
                                private juce::ListBoxModel,
                                private juce::MenuBarModel::Listener
{
public:
    ZovBurgerMenuComponent();
    ~ZovBurgerMenuComponent() override;

    /** Shows the model's menus; the same model again rebuilds the rows. */
    void setModel (juce::MenuBarModel*);
    juce::MenuBarModel* getModel() const noexcept       { return model; }

    struct Row
    {
        bool isMenuHeader;
        int topLevelMenuIndex;
        juce::PopupMenu::Item item;
    };

    const juce::Array<Row>& getRows() const noexcept    { return rows; }
    juce::ListBox& getListBox() noexcept                { return listBox; }
    /** The call-out box opened last, while it is open. */
    juce::CallOutBox* getCallOutBox() const noexcept    { return callOutBox.getComponent(); }

    /** Whether a row's item is drawn and handled as having a sub-menu. */
    static bool hasSubMenu (const juce::PopupMenu::Item&);

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseUp (const juce::MouseEvent&) override;
    void handleCommandMessage (int commandId) override;
    void lookAndFeelChanged() override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

private:
    int getNumRows() override;
    void paintListBoxItem (int rowNumber, juce::Graphics&, int width, int height, bool rowIsSelected) override;
    juce::Component* refreshComponentForRow (int rowNumber, bool isRowSelected, juce::Component* existing) override;
    void listBoxItemClicked (int row, const juce::MouseEvent&) override;

    void menuBarItemsChanged (juce::MenuBarModel*) override;
    void menuCommandInvoked (juce::MenuBarModel*, const juce::ApplicationCommandTarget::InvocationInfo&) override;

    void refresh();
    Row rowAt (int index) const;

    juce::MenuBarModel* model = nullptr;
    juce::ListBox listBox { "ZovBurgerMenuListBox" };
    juce::Array<Row> rows;
    int lastRowClicked = -1;
    int inputSourceIndexOfLastClick = -1;
    int topLevelIndexClicked = -1;
    juce::Component::SafePointer<juce::CallOutBox> callOutBox;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZovBurgerMenuComponent)
};

//==============================================================================
/** Draws the burger menu's rows: items with their tick, icon and sub-menu
    value, and the menus' section headers. Sets no colours of its own. */
class ZovBurgerMenuLookAndFeel  : public juce::LookAndFeel_V4
{
public:
    ZovBurgerMenuLookAndFeel() = default;

    static constexpr juce::uint32 valueColour = 0xffffa500;

    void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area,
                            bool isSeparator, bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                            const juce::String& text, const juce::String& shortcutKeyText,
                            const juce::Drawable* icon, const juce::Colour* textColour) override;
    void drawPopupMenuSectionHeader (juce::Graphics&, const juce::Rectangle<int>& area, const juce::String& sectionName) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZovBurgerMenuLookAndFeel)
};
