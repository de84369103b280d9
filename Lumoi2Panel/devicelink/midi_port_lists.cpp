#include "midi_port_lists.h"

#include <algorithm>

juce::String makeDeviceUsbTag (int vendorId, int productId)
{
    return "usb#vid_" + juce::String::toHexString (vendorId & 0xFFFF).paddedLeft ('0', 4)
         + "&pid_" + juce::String::toHexString (productId & 0xFFFF).paddedLeft ('0', 4);
}

juce::String getDeviceUsbTag()
{
    return makeDeviceUsbTag (LumoUsbIds::vendorId, LumoUsbIds::productId);
}

MidiDeviceInfo findControlPort (const juce::Array<MidiDeviceInfo>& devices, const juce::String& usbTag)
{
    for (auto& device : devices)
    {
        for (auto* tag : CONTROL_PORT_TAGS)
        {
            if (device.identifier.contains (tag))
            {
                if (device.identifier.contains (usbTag))
                    return device;

                break;
            }
        }
    }

    return {};
}

MidiDeviceInfo findControlPortInput()
{
    return findControlPort (MidiInput::getAvailableDevices(), getDeviceUsbTag());
}

MidiDeviceInfo findControlPortOutput()
{
    return findControlPort (MidiOutput::getAvailableDevices(), getDeviceUsbTag());
}

//==============================================================================
bool MidiPortLists::updateDeviceList (bool isInput)
{
    const auto systemList = isInput ? MidiInput::getAvailableDevices() : MidiOutput::getAvailableDevices();

    if (! hasDeviceListChanged (systemList, isInput))
        return false;

    closeUnpluggedDevices (systemList, isInput);

    if (onListChanged != nullptr)
        onListChanged();

    juce::ReferenceCountedArray<MidiDeviceListEntry> newList;

    for (auto& info : systemList)
    {
        auto entry = findDevice (info, isInput);

        if (entry != nullptr)
            entry->deviceInfo = info;   // the same port, perhaps under a new name

        newList.add (entry != nullptr ? entry : MidiDeviceListEntry::Ptr (new MidiDeviceListEntry (info)));
    }

    getList (isInput) = newList;
    return true;
}

bool MidiPortLists::hasDeviceListChanged (const juce::Array<MidiDeviceInfo>& systemList, bool isInput) const
{
    auto& list = getList (isInput);

    if (systemList.size() != list.size())
        return true;

    for (int i = 0; i < systemList.size(); ++i)
        if (systemList[i] != list[i]->deviceInfo)
            return true;

    return false;
}

MidiDeviceListEntry::Ptr MidiPortLists::findDevice (const MidiDeviceInfo& info, bool isInput) const
{
    // A port is known by its identifier (its interface path): JUCE renames
    // ports of identical devices as they come and go.
    for (auto* entry : getList (isInput))
        if (entry->deviceInfo.identifier == info.identifier)
            return entry;

    return nullptr;
}

void MidiPortLists::closeUnpluggedDevices (const juce::Array<MidiDeviceInfo>& systemList, bool isInput)
{
    auto& list = getList (isInput);

    for (int i = list.size(); --i >= 0;)
    {
        auto entry = list[i];

        const auto stillThere = std::any_of (systemList.begin(), systemList.end(), [&] (const MidiDeviceInfo& info)
                                             { return info.identifier == entry->deviceInfo.identifier; });

        if (! stillThere)
        {
            closeOpenDevices (isInput, *entry);
            list.remove (i);
        }
    }
}

void MidiPortLists::closeAllDevices (bool isInput)
{
    auto& list = getList (isInput);

    for (int i = list.size(); --i >= 0;)
    {
        closeOpenDevices (isInput, *list[i]);
        list.remove (i);
    }
}

void MidiPortLists::closeOpenDevices (bool isInput, MidiDeviceListEntry& entry)
{
    if (isInput)
    {
        if (entry.inDevice != nullptr)
            entry.inDevice->stop();

        entry.inDevice = nullptr;
    }
    else
    {
        entry.outDevice = nullptr;
    }
}
