#include "burger_menu.h"

using namespace juce;

//==============================================================================
CustomMenuBarItemHolder::CustomMenuBarItemHolder (const ReferenceCountedObjectPtr<PopupMenu::CustomComponent>& component)
{
    // Clicks go to the item's own component, never to the holder.
    setInterceptsMouseClicks (false, true);
    update (component);
}

void CustomMenuBarItemHolder::update (const ReferenceCountedObjectPtr<PopupMenu::CustomComponent>& component)
{
    if (component == custom || component == nullptr)
        return;

    if (custom != nullptr)
        removeChildComponent (custom.get());

    custom = component;
    addAndMakeVisible (*custom);
    resized();
}

void CustomMenuBarItemHolder::resized()
{
    if (custom != nullptr)
        custom->setBounds (getLocalBounds());
}

//==============================================================================
CustomPopupMenuComponent::CustomPopupMenuComponent (const PopupMenu& subMenu, std::function<void (int)> chosen)
    : onItemChosen (std::move (chosen))
{
    for (PopupMenu::MenuItemIterator it (subMenu); it.next();)
        if (! it.getItem().isSeparator)
            items.add (it.getItem());

    setSize (listWidth, rowHeight * items.size());
}

void CustomPopupMenuComponent::paint (Graphics& g)
{
    g.fillAll (Colour (0xff555555));
    g.setFont (16.0f);

    for (int i = 0; i < items.size(); ++i)
    {
        const auto& item = items.getReference (i);
        const auto y = rowHeight * i;
        const auto textWidth = jmax (getWidth() - 16, 0);

        if (i == highlightedIndex)
        {
            g.setColour (Colour (0xffd3d3d3).withAlpha ((uint8) 76));
            g.fillRect (0, y, getWidth(), rowHeight);
        }

        if (item.isTicked)
        {
            g.setColour (Colour (0xffffa500));
            g.drawRoundedRectangle (Rectangle<int> (0, y, getWidth(), rowHeight).toFloat(), 5.0f, 1.0f);
            g.setColour (Colours::white);
            g.drawText (item.text, 8, y + 2, textWidth, 24, Justification::centredLeft, true);
        }
        else
        {
            g.setColour (Colours::white);
            g.drawText (item.text, 8, y, textWidth, rowHeight, Justification::centredLeft, true);
        }
    }
}

void CustomPopupMenuComponent::mouseMove (const MouseEvent& e)
{
    highlightedIndex = e.y / rowHeight;
    repaint();
}

void CustomPopupMenuComponent::mouseExit (const MouseEvent&)
{
    highlightedIndex = -1;
    repaint();
}

void CustomPopupMenuComponent::mouseUp (const MouseEvent& e)
{
    // A press that is dragged off the list and released beside, above or
    // below it chooses nothing.
    if (! getLocalBounds().contains (e.getPosition()))
        return;

    const auto index = e.y / rowHeight;

    if (index < items.size() && onItemChosen != nullptr)
        onItemChosen (items.getReference (index).itemID);
}

//==============================================================================
ZovBurgerMenuComponent::ZovBurgerMenuComponent()
{
    listBox.setModel (this);
    lookAndFeelChanged();
    listBox.addMouseListener (this, true);
    setModel (nullptr);
    addAndMakeVisible (listBox);
}

ZovBurgerMenuComponent::~ZovBurgerMenuComponent()
{
    if (model != nullptr)
        model->removeListener (this);

    listBox.setModel (nullptr);
}

void ZovBurgerMenuComponent::setModel (MenuBarModel* newModel)
{
    if (newModel != model)
    {
        if (model != nullptr)
            model->removeListener (this);

        model = newModel;

        if (model != nullptr)
            model->addListener (this);
    }

    refresh();
    listBox.updateContent();
    listBox.repaint();
}

void ZovBurgerMenuComponent::refresh()
{
    lastRowClicked = inputSourceIndexOfLastClick = -1;
    rows.clearQuick();

    if (model == nullptr)
        return;

    const auto names = model->getMenuBarNames();

    for (int index = 0; index < names.size(); ++index)
    {
        PopupMenu::Item header;
        header.text = names[index];
        rows.add ({ true, index, header });

        auto menu = model->getMenuForIndex (index, {});

        for (PopupMenu::MenuItemIterator it (menu); it.next();)
            rows.add ({ false, index, it.getItem() });
    }
}

ZovBurgerMenuComponent::Row ZovBurgerMenuComponent::rowAt (int index) const
{
    return isPositiveAndBelow (index, rows.size()) ? rows.getReference (index) : Row { true, 0, {} };
}

bool ZovBurgerMenuComponent::hasSubMenu (const PopupMenu::Item& item)
{
    if (item.subMenu == nullptr)
        return false;

    if (item.itemID == 0)
        return true;

    for (PopupMenu::MenuItemIterator it (*item.subMenu); it.next();)
        if (! it.getItem().isSeparator)
            return true;

    return false;
}

int ZovBurgerMenuComponent::getNumRows()
{
    return rows.size();
}

void ZovBurgerMenuComponent::paint (Graphics& g)
{
    getLookAndFeel().drawPopupMenuBackground (g, getWidth(), getHeight());
}

void ZovBurgerMenuComponent::resized()
{
    listBox.setBounds (getLocalBounds());
}

void ZovBurgerMenuComponent::paintListBoxItem (int rowIndex, Graphics& g, int width, int height, bool highlighted)
{
    auto& lf = getLookAndFeel();
    const auto row = rowAt (rowIndex);

    g.fillAll (findColour (PopupMenu::backgroundColourId));

    if (row.isMenuHeader)
    {
        lf.drawPopupMenuSectionHeader (g, { 0, 0, width, height }, row.item.text);
        g.setColour (Colour (0xff808080));
        g.fillRect (0, 0, width, 1);
        return;
    }

    const auto& item = row.item;

    if (item.customComponent != nullptr)
        return;

    const auto* colour = item.colour != Colour() ? &item.colour : nullptr;
    lf.drawPopupMenuItem (g, { 12, 0, jmax (width - 24, 0), jmax (height, 0) },
                          item.isSeparator, item.isEnabled, highlighted, item.isTicked, hasSubMenu (item),
                          item.text, item.shortcutKeyDescription, item.image.get(), colour);
}

Component* ZovBurgerMenuComponent::refreshComponentForRow (int rowIndex, bool isRowSelected, Component* existing)
{
    const auto row = rowAt (rowIndex);
    const auto hasCustomComponent = row.item.customComponent != nullptr;

    if (existing == nullptr)
        return hasCustomComponent ? new CustomMenuBarItemHolder (row.item.customComponent) : nullptr;

    auto* holder = dynamic_cast<CustomMenuBarItemHolder*> (existing);

    if (hasCustomComponent && holder != nullptr)
    {
        row.item.customComponent->setHighlighted (isRowSelected);
        holder->update (row.item.customComponent);
        holder->repaint();
        return holder;
    }

    delete existing;
    return nullptr;
}

void ZovBurgerMenuComponent::listBoxItemClicked (int rowIndex, const MouseEvent& e)
{
    const auto row = rowAt (rowIndex);

    if (row.isMenuHeader)
        return;

    lastRowClicked = rowIndex;
    inputSourceIndexOfLastClick = e.source.getIndex();

    if (row.item.subMenu == nullptr)
        return;

    SafePointer<ZovBurgerMenuComponent> self (this);
    auto list = std::make_unique<CustomPopupMenuComponent> (*row.item.subMenu, [self] (int id)
    {
        if (self == nullptr)
            return;

        if (auto* box = self->callOutBox.getComponent())
            box->dismiss();

        self->postCommandMessage (id);
    });

    const auto where = e.getScreenPosition();
    callOutBox = &CallOutBox::launchAsynchronously (std::move (list), { where.x, where.y, 1, 1 }, nullptr);
}

void ZovBurgerMenuComponent::mouseUp (const MouseEvent& e)
{
    const auto rowIndex = listBox.getSelectedRow();

    if (rowIndex != lastRowClicked || ! isPositiveAndBelow (rowIndex, rows.size())
        || e.source.getIndex() != inputSourceIndexOfLastClick)
        return;

    // A press dragged out of the list and released outside it chooses nothing.
    if (! listBox.getLocalBounds().contains (e.getEventRelativeTo (&listBox).getPosition()))
        return;

    const auto row = rows.getReference (rowIndex);

    if (row.isMenuHeader)
        return;

    listBox.deselectAllRows();
    lastRowClicked = inputSourceIndexOfLastClick = -1;
    topLevelIndexClicked = row.topLevelMenuIndex;

    if (auto* manager = row.item.commandManager)
    {
        ApplicationCommandTarget::InvocationInfo info (row.item.itemID);
        info.invocationMethod = ApplicationCommandTarget::InvocationInfo::fromMenu;
        manager->invoke (info, true);
    }

    postCommandMessage (row.item.itemID);
    refresh();
}

void ZovBurgerMenuComponent::handleCommandMessage (int commandId)
{
    if (model == nullptr)
        return;

    model->menuItemSelected (commandId, topLevelIndexClicked);
    topLevelIndexClicked = -1;
    refresh();
    listBox.updateContent();
}

void ZovBurgerMenuComponent::lookAndFeelChanged()
{
    listBox.setRowHeight (jmax (1, roundToInt (2.0f * getLookAndFeel().getPopupMenuFont().getHeight())));
}

std::unique_ptr<AccessibilityHandler> ZovBurgerMenuComponent::createAccessibilityHandler()
{
    return std::make_unique<AccessibilityHandler> (*this, AccessibilityRole::menuBar);
}

void ZovBurgerMenuComponent::menuBarItemsChanged (MenuBarModel* changed)
{
    setModel (changed);
}

void ZovBurgerMenuComponent::menuCommandInvoked (MenuBarModel*, const ApplicationCommandTarget::InvocationInfo&)
{
}

//==============================================================================
void ZovBurgerMenuLookAndFeel::drawPopupMenuItem (Graphics& g, const Rectangle<int>& area,
                                                  bool isSeparator, bool isActive, bool isHighlighted, bool isTicked,
                                                  bool hasSubMenu, const String& text, const String& shortcutKeyText,
                                                  const Drawable* icon, const Colour* textColourToUse)
{
    if (isSeparator)
    {
        auto r = area.reduced (5, 0);
        r.removeFromTop (roundToInt ((float) r.getHeight() * 0.5f - 0.5f));
        g.setColour (findColour (PopupMenu::textColourId).withAlpha ((uint8) 0x4c));
        g.fillRect (r.removeFromTop (1));
        return;
    }

    const auto textColour = textColourToUse != nullptr ? *textColourToUse : findColour (PopupMenu::textColourId);
    const auto drawingColour = textColour.withMultipliedAlpha (isActive ? 1.0f : 0.5f);
    auto r = area.reduced (1);

    if (isHighlighted && isActive)
    {
        g.setColour (findColour (PopupMenu::highlightedBackgroundColourId));
        g.fillRect (r);
        g.setColour (findColour (PopupMenu::highlightedTextColourId));
    }
    else
    {
        g.setColour (drawingColour);
    }

    const auto restoreColour = [&]
    {
        if (isHighlighted && isActive)
            g.setColour (findColour (PopupMenu::highlightedTextColourId));
        else
            g.setColour (drawingColour);
    };

    r.reduce (jmin (5, area.getWidth() / 20), 0);

    Font font (17.0f);
    const auto maxFontHeight = (float) r.getHeight() / 1.3f;

    if (font.getHeight() > maxFontHeight)
        font.setHeight (maxFontHeight);

    g.setFont (font);

    const auto iconArea = r.removeFromLeft (roundToInt (maxFontHeight)).toFloat();

    if (icon != nullptr)
    {
        icon->drawWithin (g, iconArea, RectanglePlacement::centred | RectanglePlacement::onlyReduceInSize, 1.0f);
        r.removeFromLeft (roundToInt (maxFontHeight * 0.5f));
    }
    else if (isTicked)
    {
        const auto tick = getTickShape (1.0f);
        g.setColour (Colour (valueColour));
        g.fillPath (tick, tick.getTransformToScaleToFit (iconArea.reduced (iconArea.getWidth() / 5.0f, 0.0f), true));
        restoreColour();
    }

    if (hasSubMenu)
    {
        const Font nominal (17.0f);
        const auto arrowH = 0.6f * nominal.getAscent();
        const auto strip = r.removeFromRight ((int) arrowH);
        const auto ax = (float) strip.getX();
        const auto cy = (float) r.getCentreY();

        Path arrow;
        arrow.startNewSubPath (ax, cy - arrowH * 0.5f);
        arrow.lineTo (ax + 0.6f * arrowH, cy);
        arrow.lineTo (ax, cy + arrowH * 0.5f);
        g.strokePath (arrow, PathStrokeType (2.0f));

        r.removeFromRight (3);

        // "Sample rate: 48000": the label with its colon on the left, the
        // value right-aligned in the accent colour.
        const auto value = text.containsChar (':') ? text.fromFirstOccurrenceOf (":", false, false) : String();
        const auto label = value.isEmpty() ? text : text.replace (value, {}, true);

        g.drawFittedText (label, r, Justification::centredLeft, 1);

        const auto labelWidth = jmin (r.getWidth(), (int) std::ceil (nominal.getStringWidthFloat (label)));
        auto valueArea = r;
        valueArea.removeFromLeft (labelWidth);
        valueArea.removeFromRight (15);

        g.setColour (Colour (valueColour));
        g.drawFittedText (value, valueArea, Justification::centredRight, 1);
        restoreColour();
    }
    else
    {
        r.removeFromRight (3);
        g.drawFittedText (text, r, Justification::centredLeft, 1);
    }

    if (shortcutKeyText.isNotEmpty())
    {
        g.setFont (font.withHeight (font.getHeight() * 0.75f).withHorizontalScale (0.95f));
        g.drawText (shortcutKeyText, r, Justification::centredRight, true);
    }
}

void ZovBurgerMenuLookAndFeel::drawPopupMenuSectionHeader (Graphics& g, const Rectangle<int>& area, const String& sectionName)
{
    g.setFont (Font (17.0f, Font::bold));
    g.setColour (isColourSpecified (PopupMenu::headerTextColourId) ? findColour (PopupMenu::headerTextColourId)
                                                                  : Colours::black);
    g.drawFittedText (sectionName, area.getX() + 12, area.getY(), area.getWidth() - 16,
                      (int) ((float) area.getHeight() * 0.8f), Justification::bottomLeft, 1);
}
