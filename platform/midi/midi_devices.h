/*
    MIDI ports as JUCE programs see them on Windows: MidiDeviceInfo, MidiInput
    with its MidiInputCallback, and MidiOutput with its background sending
    thread, over WinMM (mmsystem.h) in the calling simulated process.

    The classes have the shape and behaviour of JUCE's own (juce_audio_devices),
    whose Linux back end finds no ports on the simulated machine; MidiMessage
    and MidiBuffer are JUCE's. Identifiers are the ones JUCE gives on Windows:
    the port's device-interface path (DRV_QUERYDEVICEINTERFACE), or its name
    when the driver gives no path; the second and later ports sharing one
    identifier get "-2", "-3" ... appended.

    Times are those of JUCE's millisecond counter, which on Windows is
    timeGetTime(): here the machine's clock, so that scheduled frames follow
    virtual time as they follow real time.
*/
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace platform::midi
{

//==============================================================================
/** The name and identifier of a port, as the system lists it. */
struct MidiDeviceInfo
{
    MidiDeviceInfo() = default;
    MidiDeviceInfo (const juce::String& deviceName, const juce::String& deviceIdentifier)
        : name (deviceName), identifier (deviceIdentifier)
    {
    }

    juce::String name;
    juce::String identifier;

    bool operator== (const MidiDeviceInfo& other) const noexcept { return name == other.name && identifier == other.identifier; }
    bool operator!= (const MidiDeviceInfo& other) const noexcept { return ! operator== (other); }
};

/** JUCE's millisecond counter on Windows (timeGetTime), the clock of
    MidiOutput::sendBlockOfMessages and of MidiMessage time stamps (seconds).
*/
juce::uint32 getMillisecondCounter() noexcept;

class MidiInput;

//==============================================================================
/** Receives what an open MidiInput delivers, on the port's MIDI input thread. */
class MidiInputCallback
{
public:
    virtual ~MidiInputCallback() = default;

    /** A whole message: a short message, or a SysEx message from F0 to F7. */
    virtual void handleIncomingMidiMessage (MidiInput* source, const juce::MidiMessage& message) = 0;

    /** The bytes of a SysEx message received so far, while it is still arriving. */
    virtual void handlePartialSysexMessage (MidiInput* source, const juce::uint8* messageData,
                                            int numBytesSoFar, double timestamp)
    {
        juce::ignoreUnused (source, messageData, numBytesSoFar, timestamp);
    }
};

//==============================================================================
class MidiInput
{
public:
    /** The system's MIDI inputs, in its order. */
    static juce::Array<MidiDeviceInfo> getAvailableDevices();

    /** Opens the input with this identifier; null when no such port exists or
        the system refuses it. Nothing arrives before start().
    */
    static std::unique_ptr<MidiInput> openDevice (const juce::String& deviceIdentifier, MidiInputCallback* callback);

    ~MidiInput();

    void start();

    /** Once stop() returns, no callback is running and none will run until
        the next start().
    */
    void stop();

    MidiDeviceInfo getDeviceInfo() const noexcept    { return deviceInfo; }
    juce::String getIdentifier() const noexcept      { return deviceInfo.identifier; }
    juce::String getName() const noexcept            { return deviceInfo.name; }
    void setName (const juce::String& newName) noexcept { deviceInfo.name = newName; }

    struct Pimpl;

private:
    MidiInput (const MidiDeviceInfo& info, std::unique_ptr<Pimpl> impl);

    MidiDeviceInfo deviceInfo;
    std::unique_ptr<Pimpl> pimpl;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiInput)
};

//==============================================================================
class MidiOutput
{
public:
    static juce::Array<MidiDeviceInfo> getAvailableDevices();

    /** Opens the output with this identifier; null when no such port exists or
        the system refuses it.
    */
    static std::unique_ptr<MidiOutput> openDevice (const juce::String& deviceIdentifier);

    /** Stops the background thread (dropping what it still holds) and closes the port. */
    ~MidiOutput();

    MidiDeviceInfo getDeviceInfo() const noexcept    { return deviceInfo; }
    juce::String getIdentifier() const noexcept      { return deviceInfo.identifier; }
    juce::String getName() const noexcept            { return deviceInfo.name; }
    void setName (const juce::String& newName) noexcept { deviceInfo.name = newName; }

    /** Sends at once, from the calling thread. */
    void sendMessageNow (const juce::MidiMessage& message);
    void sendBlockOfMessagesNow (const juce::MidiBuffer& buffer);

    /** Queues the buffer's messages for the background thread: an event at
        sample position p goes out at millisecondCounterToStartAt
        + 1000 * p / samplesPerSecondForBuffer. Events due at the same time go
        out in the order they were queued; an event found more than 200 ms
        late is dropped. The thread must be running (startBackgroundThread).
    */
    void sendBlockOfMessages (const juce::MidiBuffer& buffer, double millisecondCounterToStartAt,
                              double samplesPerSecondForBuffer);

    /** Drops every queued message. */
    void clearAllPendingMessages();

    /** A thread of the calling process. */
    void startBackgroundThread();

    /** Ends the thread (waiting at most 5000 ms) and drops every message it
        still held, one it was waiting to send included.
    */
    void stopBackgroundThread();
    bool isBackgroundThreadRunning() const noexcept;

    /** True while the background thread holds messages or is sending one.
        Not in JUCE's class: it lets an owner that closes the port wait until
        what it scheduled has gone out, since stopping the thread drops it.
    */
    bool hasPendingMessages() const;

    struct Pimpl;

private:
    MidiOutput (const MidiDeviceInfo& info, std::unique_ptr<Pimpl> impl);

    MidiDeviceInfo deviceInfo;
    std::unique_ptr<Pimpl> pimpl;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiOutput)
};

/** True when every output's background thread has dealt with each message
    due by the machine's time now. Not in JUCE: a test that moves virtual time
    waits for this between steps, so that a thread the host machine was slow to
    run is not made to find its messages late.
*/
bool backgroundSendersCaughtUp();

} // namespace platform::midi
