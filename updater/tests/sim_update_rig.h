// The updater's engines on the serial executor against the simulated
// device's firmware, in virtual time: MIDI ports wired straight to the
// device's control cable (and to a partner device or foreign ports when a
// test asks), a view that records what the window would show, and the
// device's memory to compare with the parts.
#pragma once

#include "device_firmware.h"
#include "firmware_image.h"
#include "serial_executor.h"
#include "update_protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace updatertest {

class RecordingView : public UpdaterView {
public:
    void setMessage(const std::string& text) override;
    void setProgress(double value, bool visible) override { progress = value; progressVisible = visible; }
    void showStep(int s) override { step = s; }
    void setUpdateButton(bool visible, bool enabled) override { updateVisible = visible; updateEnabled = enabled; }
    void setDoneButton(bool visible, bool enabled) override { doneVisible = visible; doneEnabled = enabled; }
    void setVersionLabels(const std::string& stc, const std::string& rwa) override { stcLabel = stc; rwaLabel = rwa; }
    void showAlert(const std::string& text) override { alerts.push_back(text); }
    void diagnostic(const std::string& text) override { ++diagnostics; static_cast<void>(text); }

    bool Saw(const std::string& text) const;

    std::string message;
    std::vector<std::string> messages;
    std::vector<std::string> alerts;
    double progress = 0;
    bool progressVisible = false;
    int step = 0;
    bool updateVisible = true, updateEnabled = false, doneVisible = false, doneEnabled = false;
    std::string stcLabel, rwaLabel;
    int diagnostics = 0;
};

// One simulated MIDI port and where it leads.
struct SimPort {
    PortDescription description;
    int device = -1;          // index into the rig's devices, -1: a foreign port that leads nowhere
    bool present = true;
};

class SimPortSystem : public UpdaterMidiSystem {
public:
    std::vector<PortDescription> inputs() override;
    std::vector<PortDescription> outputs() override;
    std::unique_ptr<UpdaterMidiInput> openInput(const PortDescription& port, InputHandler handler) override;
    std::unique_ptr<UpdaterMidiOutput> openOutput(const PortDescription& port) override;

    // A device's reply reaches every started input of that device.
    void DeliverFromDevice(int device, std::span<const std::uint8_t> bytes);
    // A message that appears on an input (a foreign port's traffic).
    void DeliverOnInput(const std::string& inputName, std::span<const std::uint8_t> bytes);

    std::vector<SimPort> ins, outs;
    std::vector<sim::DeviceFirmware*> devices;
    // A device answers on the cable its last request came in on (the port's
    // identifier), an identify on the cable of the output it names.
    std::vector<std::string> replyIdentifier;
    // As Windows' MIDI ports: a port that is open cannot be opened again.
    bool exclusive = false;
    std::vector<std::string> sentOn;   // output name of every message sent
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sent;
    std::size_t openInputs = 0;

    struct OpenInput {
        std::string name;
        InputHandler handler;
        bool started = false;
        int id = 0;
    };
    std::vector<OpenInput> openIns;
    std::vector<std::string> openOutNames;
    int nextId = 1;
};

// The device answers 1 ms after a frame arrives unless a test says otherwise:
// a round trip of the real stack's order, so an STC part takes seconds of
// virtual time as it would on the device.
inline sim::DeviceFirmwareSettings RigDeviceSettings()
{
    sim::DeviceFirmwareSettings s;
    s.replyLatencyUs = 1000;
    return s;
}

struct RigOptions {
    sim::DeviceFirmwareSettings device = RigDeviceSettings();
    bool partner = false;              // a partner device (flash side only) beside the device
    bool deviceAttached = true;
    bool foreignPorts = false;         // a foreign interface's ports besides
    bool everyCable = false;           // the device's update and flash sides answer on all three cables
    bool exclusiveOpen = false;        // a port open once cannot be opened again
    std::uint32_t stcBytes = CombinedFirmwareImage::stcSize;   // smaller parts for cheap runs
    std::uint32_t rwaBytes = CombinedFirmwareImage::rwaSize;
    bool provisionOld = true;          // the device starts with valid 01.05 parts
};

class UpdateRig {
public:
    explicit UpdateRig(const RigOptions& options = {});
    ~UpdateRig();

    // Moves virtual time by ms, running the device and the executor in time order.
    void Run(std::uint64_t ms);
    // Runs until the predicate holds or ms have passed; true when it held.
    bool RunUntil(const std::function<bool()>& done, std::uint64_t ms);

    void Plug(bool broadcastArrival = true);
    void Unplug();
    void PowerCycle();        // removal, then arrival with the device booting again
    void ClickUpdate();       // the user confirms an update

    bool Finished() const;    // Done shows, or the update failed
    bool Succeeded() const;   // Done shows after a whole update

    // The device's memories equal to the parts, the boot region and every
    // sector the part does not need as they were.
    ::testing::AssertionResult DeviceHoldsParts() const;
    ::testing::AssertionResult UntouchedRegionsIntact() const;

    std::uint64_t NowMs() const { return now / 1000; }

    RigOptions options;
    std::vector<std::uint8_t> stc, rwa;          // the parts being installed
    std::vector<std::uint8_t> bootBefore, norBefore;
    std::vector<std::uint64_t> eraseCountsBefore;
    SerialExecutor executor;
    std::unique_ptr<sim::DeviceFirmware> device;
    std::unique_ptr<sim::DeviceFirmware> partner;
    SimPortSystem ports;
    RecordingView view;
    UpdaterSettings settings;
    std::vector<std::string> log;
    std::unique_ptr<FirmwareUpdateProtocol> protocol;
    std::function<bool(const FirmwareParts&)> prepareFiles;   // null: nothing written
    std::uint64_t now = 0;
};

}  // namespace updatertest
