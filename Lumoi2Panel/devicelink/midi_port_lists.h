/*
    The device's control port among the system's MIDI ports, and the panel's
    own lists of MIDI inputs and outputs kept in step with the system.

    The control port is the device's third MIDI port. Its identifier (the
    port's interface path as Windows gives it) carries one of the
    CONTROL_PORT_TAGS, which name the third port under the naming of the
    drivers that serve the device, and the device's USB tag, which limits the
    choice to the device itself. Both tests are case-sensitive substring tests.

    The ports are JUCE's own MidiInput, MidiOutput and MidiDeviceInfo.
*/
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

using MidiDeviceInfo    = juce::MidiDeviceInfo;
using MidiInput         = juce::MidiInput;
using MidiInputCallback = juce::MidiInputCallback;
using MidiOutput        = juce::MidiOutput;

//==============================================================================
namespace LumoUsbIds
{
    /** The product's USB ids: configuration values of the product. */
    inline constexpr int vendorId  = 0x2F3A;
    inline constexpr int productId = 0x0102;
}

/** "global-3" and "usbmidi2-3": the third of three ports sharing one path;
    "zov_midi3": the third port of ZovMidiport.
*/
inline constexpr const char* CONTROL_PORT_TAGS[] = { "global-3", "zov_midi3", "usbmidi2-3" };

/** "usb#vid_vvvv&pid_pppp", lower-case hexadecimal, as Windows writes USB paths. */
juce::String makeDeviceUsbTag (int vendorId, int productId);

/** DEVICE_USB_TAG: the product's own tag. */
juce::String getDeviceUsbTag();

/** The first port in the list whose identifier contains a control-port tag
    and the USB tag; an empty info when none does.
*/
MidiDeviceInfo findControlPort (const juce::Array<MidiDeviceInfo>& devices, const juce::String& usbTag);

MidiDeviceInfo findControlPortInput();
MidiDeviceInfo findControlPortOutput();

//==============================================================================
/** One port of the panel's lists and the devices open on it. */
class MidiDeviceListEntry : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<MidiDeviceListEntry>;

    explicit MidiDeviceListEntry (const MidiDeviceInfo& info) : deviceInfo (info) {}

    ~MidiDeviceListEntry() override
    {
        outDevice = nullptr;
        inDevice = nullptr;
    }

    MidiDeviceInfo deviceInfo;
    std::unique_ptr<MidiInput> inDevice;
    std::unique_ptr<MidiOutput> outDevice;

    JUCE_LEAK_DETECTOR (MidiDeviceListEntry)
};

//==============================================================================
/** The panel's lists of MIDI inputs and outputs, in the system's order. All
    of it runs on the message thread.
*/
class MidiPortLists
{
public:
    /** Reads the system's list; when it differs from ours, closes what was
        unplugged, calls onListChanged (the panel marks its link as not
        connected) and rebuilds the list, keeping the entries of the ports
        still present. True when the list changed.
    */
    bool updateDeviceList (bool isInput);

    bool hasDeviceListChanged (const juce::Array<MidiDeviceInfo>& systemList, bool isInput) const;
    MidiDeviceListEntry::Ptr findDevice (const MidiDeviceInfo& info, bool isInput) const;
    void closeUnpluggedDevices (const juce::Array<MidiDeviceInfo>& systemList, bool isInput);
    void closeAllDevices (bool isInput);
    void closeOpenDevices (bool isInput, MidiDeviceListEntry& entry);

    juce::ReferenceCountedArray<MidiDeviceListEntry>& getList (bool isInput) noexcept { return isInput ? midiInputs : midiOutputs; }
    const juce::ReferenceCountedArray<MidiDeviceListEntry>& getList (bool isInput) const noexcept { return isInput ? midiInputs : midiOutputs; }

    std::function<void()> onListChanged;

private:
    juce::ReferenceCountedArray<MidiDeviceListEntry> midiInputs, midiOutputs;
};
