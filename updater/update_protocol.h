/*
    The updater's update sequence without its window: the device search and
    version display, the STC part over UpdateFrame (connect, start, 32-byte
    data messages with acknowledgement and rewinding, end with the 16-bit sum,
    the device-driven read-back), the hand-over of the RWA part to the flash
    tool, the supervision timers, and the device's arrival and removal.

    Everything runs on the serial executor. Replies reach it only through the
    transport (posted from the MIDI input threads) and only from the locked
    input; each is acted on only in the phase that expects it.
*/
#pragma once

#include "firmware_image.h"
#include "midi_ports.h"
#include "serial_executor.h"
#include "update_frame.h"
#include "usb_connect.h"
#include "wave_tool.h"

#include <functional>
#include <memory>
#include <string>

/** What the window shows; the protocol changes it only on the executor. */
class UpdaterView
{
public:
    virtual ~UpdaterView() = default;
    virtual void setMessage (const std::string& text) = 0;
    virtual void setProgress (double value, bool visible) = 0;
    /** 0 idle, 1 STC, 2 RWA, 3 finished, 4 LCD. */
    virtual void showStep (int step) = 0;
    virtual void setUpdateButton (bool visible, bool enabled) = 0;
    virtual void setDoneButton (bool visible, bool enabled) = 0;
    virtual void setVersionLabels (const std::string& stc, const std::string& rwa) = 0;
    virtual void showAlert (const std::string& text) = 0;
    virtual void diagnostic (const std::string& text) = 0;
};

struct FirmwareParts
{
    std::span<const std::uint8_t> stc;
    std::span<const std::uint8_t> rwa;
};

class FirmwareUpdateProtocol : public usnconnectcallback, public wavFunCallback
{
public:
    enum class Phase { Idle, Probing, Connecting, Starting, Data, Ending, RwaStarting, Rwa, Done, Failed };

    static constexpr int tickStartMs = 1000;
    static constexpr int tickFastMs = 100;
    static constexpr int startTicks = 20;
    static constexpr int endResendTicks = 50;
    static constexpr int connectRetryTicks = 10;
    static constexpr int noReplyLimit = 20;
    static constexpr int rwaStartTicks = 3;
    static constexpr int noResponseAlertTicks = 8;
    static constexpr int closePortsTicks = 10;

    /** Writes the parts as files (kept for diagnostics); false: they could not be written whole. */
    using FilePreparer = std::function<bool (const FirmwareParts&)>;

    FirmwareUpdateProtocol (SerialExecutor& executor, UpdaterMidiSystem& midi, const UpdaterSettings& settings,
                            const ManufacturerId& maker, UpdaterView& view, FirmwareParts parts,
                            FilePreparer prepareFiles);
    ~FirmwareUpdateProtocol() override;

    // From the device listener and the window.
    void deviceArrived (bool partnerPresent);
    void deviceRemoved();
    void updateConfirmed();
    void doneClicked();
    void setOptions (bool iapOnly, bool rwaOnly);   // the user's hand on the two toggles

    // State, for the window and tests.
    Phase getPhase() const noexcept { return phase; }
    bool isUpdateInProgress() const noexcept;
    bool isRwaOnly() const noexcept { return rwaOnly; }
    int getMessageNumber() const noexcept { return n; }
    int getRewindCount() const noexcept { return rewindCount; }
    int getResendCount() const noexcept { return resendCount; }
    int getRwaStarts() const noexcept { return rwaStarts; }
    bool readBackFailed() const noexcept { return readMismatch; }
    /** Set when the removal closed the finished update: the program ends with code 2. */
    bool closeRequested() const noexcept { return autoClose; }
    usbconnect* getTransport() noexcept { return transport.get(); }
    WavTransClass* getTool() noexcept { return tool.get(); }

    // usnconnectcallback (the transport's calls, on the executor)
    void receiveUpdateFrame (std::span<const std::uint8_t> frame) override;
    void connectionStateChanged (bool connected) override;
    void showPowerCycleMessage (bool) override;
    // wavFunCallback (the flash tool's reports, on the executor)
    void waveToolStatus (int state, double fraction, const std::string& failureText) override;

private:

    void recreateTransports();
    void resetProtocolState();
    void protocolTick();
    void watchdogStart (int ms);
    void deviceSearch();
    void handleControlMessage (std::vector<std::uint8_t> message);
    void send (const FrameBytes& frame);
    void sendData();
    void sendEnd();
    void rewind();
    void startRwaUpdate();
    void fail (const std::string& text);
    void onAck (const UpdateFrame::Reply& reply);
    void onEnd (const UpdateFrame::Reply& reply);
    void onReadData (const UpdateFrame::Reply& reply);

    SerialExecutor& executor;
    UpdaterMidiSystem& midi;
    UpdaterSettings settings;
    ManufacturerId maker;
    UpdaterView& view;
    FirmwareParts parts;
    FilePreparer prepareFiles;
    LifetimeToken token;

    std::unique_ptr<usbconnect> transport;
    std::unique_ptr<WavTransClass> tool;
    std::vector<std::unique_ptr<WavTransClass>> retiredTools;
    std::unique_ptr<UpdaterMidiInput> controlIn;
    std::unique_ptr<UpdaterMidiOutput> controlOut;

    SerialExecutor::TimerId timer0, timer1, timer2, timer3, timer5;

    Phase phase = Phase::Idle;
    bool updateStarted = false;
    bool autoClose = false;
    bool doneShowing = false;
    bool iapOnly = false;
    bool rwaOnly = false;
    bool rwaOnlyByUser = false;
    bool devicePortsOpen = false;
    int extraSearchRounds = 0;

    int n = 0;
    int lastMessage = 0;
    bool uploading = false;
    bool connected = false;
    double progress = 0.0;
    double savedProgress = 0.0;
    std::uint32_t readAddress = STC_LOAD_ADDRESS;
    bool readBackAllowed = false;
    bool readBackActive = false;
    bool readMismatch = false;
    int acksThisSession = 0;
    int unansweredStartRewinds = 0;
    int startRetryAfter = 3;

    int startCountdown = 0, endResendCountdown = 0, connectRetryCountdown = 0, noReplyCount = 0;
    int rwaStartCountdown = 0, noResponseAlertCountdown = 0, closePortsCountdown = 0;
    int rewindCount = 0, resendCount = 0, rwaStarts = 0;
    std::string stcVersionText, rwaVersionText;
};
