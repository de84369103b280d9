/*
    usbconnect: the update transport. It probes every accepted output with
    UPD_CONNECT, one per tick of 1500 ms from the last output to the first;
    the first accepted input that answers is locked together with the output
    that was probed, and after 100 ticks of 5 ms the pair is opened and
    reported connected. From then on it carries every update frame, and only
    frames from the locked input reach the protocol.

    Runs on the serial executor; what the inputs receive on their MIDI threads
    is posted to it.
*/
#pragma once

#include "midi_ports.h"
#include "serial_executor.h"
#include "update_frame.h"

#include <functional>
#include <memory>
#include <vector>

/** The transport's calls out (the updater's MainComponent). */
class usnconnectcallback
{
public:
    virtual ~usnconnectcallback() = default;
    /** Slot 1: a frame from the locked input. */
    virtual void receiveUpdateFrame (std::span<const std::uint8_t> frame) = 0;
    /** Slot 2. */
    virtual void connectionStateChanged (bool connected) = 0;
    /** Slot 6: a device input is present but nothing answers. */
    virtual void showPowerCycleMessage (bool) = 0;
};

class usbconnect
{
public:
    static constexpr int probeIntervalMs = 1500;
    static constexpr int lockIntervalMs = 5;
    static constexpr int lockTicks = 100;
    static constexpr int powerWarningTicks = 20;

    usbconnect (SerialExecutor& executor, UpdaterMidiSystem& midi, const UpdaterSettings& settings,
                const ManufacturerId& maker, usnconnectcallback& callback);
    ~usbconnect();

    void startProbe();
    void stopProbe();
    /** Releases every port it holds; no longer connected. */
    void closeAll();
    bool isConnected() const noexcept { return connected; }
    bool isProbing() const noexcept { return probing; }
    bool msgsentout (std::span<const std::uint8_t> message);

    std::string getLockedInputName() const { return lockedInputName; }
    std::string getChosenOutputName() const { return chosenOutputName; }

private:
    void timerCallback();
    void handleIncoming (const PortDescription& source, std::vector<std::uint8_t> message);
    void connectfun (const std::string& inputName, const std::string& outputName);
    void refreshLists();
    void releaseArrays();

    SerialExecutor& executor;
    UpdaterMidiSystem& midi;
    UpdaterSettings settings;
    ManufacturerId maker;
    usnconnectcallback& callback;
    LifetimeToken token;
    SerialExecutor::TimerId timer;

    std::vector<PortDescription> inputNames, outputNames;
    std::vector<bool> inputAccepted, outputAccepted;
    std::vector<std::unique_ptr<UpdaterMidiInput>> inputs;
    std::vector<PortDescription> openInputNames;   // the list the inputs were opened for
    std::vector<std::unique_ptr<UpdaterMidiOutput>> outputs;
    std::unique_ptr<UpdaterMidiInput> lockedInput;
    std::unique_ptr<UpdaterMidiOutput> chosenOutput;

    bool probing = false;
    int probePosition = 0;
    bool probeSent = false;
    std::string lastProbedOutput;
    int lockCountdown = 0;
    std::string lockedInputName, chosenOutputName;
    bool connected = false;
    bool deviceSeen = false;
    int powerWarningCountdown = 0;
    int tickCount = 0;
};
