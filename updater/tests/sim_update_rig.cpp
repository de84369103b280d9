#include "sim_update_rig.h"

#include "synthetic_firmware.h"

#include <algorithm>

namespace updatertest {

namespace {

const std::string kDeviceId = "vid_2f3a&pid_0102";
const std::string kPartnerId = "vid_2f3a&pid_0155";

std::string InterfacePath(const std::string& ids, int mi, const std::string& port)
{
    return "\\\\?\\usb#" + ids + "&mi_0" + std::to_string(mi) + "#7&2a1b3c&0&000" + std::to_string(mi) +
           "#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\" + port;
}

class SimInput : public UpdaterMidiInput {
public:
    SimInput(SimPortSystem& system, int id) : m_system(system), m_id(id) {}
    ~SimInput() override
    {
        auto& v = m_system.openIns;
        v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& i) { return i.id == m_id; }), v.end());
    }
    void start() override
    {
        for (auto& i : m_system.openIns) {
            if (i.id == m_id) {
                i.started = true;
            }
        }
    }

private:
    SimPortSystem& m_system;
    int m_id;
};

class SimOutput : public UpdaterMidiOutput {
public:
    SimOutput(SimPortSystem& system, SimPort port) : m_system(system), m_port(std::move(port)) {}
    ~SimOutput() override
    {
        auto& v = m_system.openOutNames;
        v.erase(std::find(v.begin(), v.end(), m_port.description.name));
    }
    void send(std::span<const std::uint8_t> message) override
    {
        m_system.sentOn.push_back(m_port.description.name);
        m_system.sent.emplace_back(m_port.description.name, std::vector<std::uint8_t>(message.begin(), message.end()));
        // A port whose device went away leads nowhere.
        for (const SimPort& p : m_system.outs) {
            if (p.description == m_port.description && p.present && p.device >= 0 &&
                m_system.devices[static_cast<std::size_t>(p.device)] != nullptr) {
                m_system.replyIdentifier[static_cast<std::size_t>(p.device)] = p.description.identifier;
                m_system.devices[static_cast<std::size_t>(p.device)]->Receive(message);
            }
        }
    }

private:
    SimPortSystem& m_system;
    SimPort m_port;
};

}  // namespace

void RecordingView::setMessage(const std::string& text)
{
    message = text;
    messages.push_back(text);
}

bool RecordingView::Saw(const std::string& text) const
{
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

std::vector<PortDescription> SimPortSystem::inputs()
{
    std::vector<PortDescription> list;
    for (const SimPort& p : ins) {
        if (p.present) {
            list.push_back(p.description);
        }
    }
    return list;
}

std::vector<PortDescription> SimPortSystem::outputs()
{
    std::vector<PortDescription> list;
    for (const SimPort& p : outs) {
        if (p.present) {
            list.push_back(p.description);
        }
    }
    return list;
}

std::unique_ptr<UpdaterMidiInput> SimPortSystem::openInput(const PortDescription& port, InputHandler handler)
{
    const bool present = std::any_of(ins.begin(), ins.end(), [&](const SimPort& p) { return p.present && p.description == port; });
    const bool held = exclusive && std::any_of(openIns.begin(), openIns.end(), [&](const OpenInput& i) { return i.name == port.name; });
    if (!present || held) {
        return nullptr;
    }
    const int id = nextId++;
    openIns.push_back({port.name, std::move(handler), false, id});
    ++openInputs;
    return std::make_unique<SimInput>(*this, id);
}

std::unique_ptr<UpdaterMidiOutput> SimPortSystem::openOutput(const PortDescription& port)
{
    auto it = std::find_if(outs.begin(), outs.end(), [&](const SimPort& p) { return p.present && p.description == port; });
    const bool held = exclusive && std::find(openOutNames.begin(), openOutNames.end(), port.name) != openOutNames.end();
    if (it == outs.end() || held) {
        return nullptr;
    }
    openOutNames.push_back(port.name);
    return std::make_unique<SimOutput>(*this, *it);
}

void SimPortSystem::DeliverFromDevice(int device, std::span<const std::uint8_t> bytes)
{
    std::string cable = replyIdentifier[static_cast<std::size_t>(device)];
    // Identifies go out to several cables at once: each answer goes back on
    // the cable of the output it names.
    if (bytes.size() >= 7 && bytes[4] == 0x7D && bytes[5] == 0x09) {
        const auto list = outputs();
        if (bytes[6] < list.size()) {
            cable = list[bytes[6]].identifier;
        }
    }
    for (const SimPort& p : ins) {
        if (p.device == device && p.present && (cable.empty() || p.description.identifier == cable)) {
            DeliverOnInput(p.description.name, bytes);
        }
    }
}

void SimPortSystem::DeliverOnInput(const std::string& inputName, std::span<const std::uint8_t> bytes)
{
    PortDescription source;
    for (const SimPort& p : ins) {
        if (p.description.name == inputName) {
            source = p.description;
        }
    }
    // Copies: a handler may close inputs (it only posts, but be safe).
    const auto open = openIns;
    for (const OpenInput& i : open) {
        if (i.name == inputName && i.started) {
            i.handler(source, bytes);
        }
    }
}

UpdateRig::UpdateRig(const RigOptions& o) : options(o)
{
    stc = synthfw::makeStcPart(options.stcBytes, "0201", 0x5743C0DE);
    rwa = synthfw::makeRwaPart(options.rwaBytes, "0201", 0x12A0F1A5);
    if (options.stcBytes == CombinedFirmwareImage::stcSize && options.rwaBytes == CombinedFirmwareImage::rwaSize) {
        // The full-size run installs exactly what the program carries.
        const auto image = CombinedFirmwareImage::embedded();
        stc.assign(image.stcPart().begin(), image.stcPart().end());
        rwa.assign(image.rwaPart().begin(), image.rwaPart().end());
    }

    device = std::make_unique<sim::DeviceFirmware>(options.device, [this](std::span<const std::uint8_t> b) {
        ports.DeliverFromDevice(0, b);
    });
    if (options.provisionOld) {
        device->Provision(synthfw::makeStcPart(options.stcBytes, "0105", 7), synthfw::makeRwaPart(options.rwaBytes, "0105", 9));
    }
    bootBefore.assign(device->ProgramFlash().BootRegion().begin(), device->ProgramFlash().BootRegion().end());
    norBefore.assign(device->Flash().Bytes().begin(), device->Flash().Bytes().end());
    for (std::size_t s = 0; s < device->Flash().SectorCount(); ++s) {
        eraseCountsBefore.push_back(device->Flash().EraseCount(s));
    }
    ports.devices.push_back(device.get());

    // The device's three cables as Windows lists them; the third is its control cable.
    const char* inNames[] = {"Lumo i2", "MIDIIN2 (Lumo i2)", "MIDIIN3 (Lumo i2)"};
    const char* outNames[] = {"Lumo i2", "MIDIOUT2 (Lumo i2)", "MIDIOUT3 (Lumo i2)"};
    const char* tags[] = {"global", "global-2", "global-3"};
    if (options.foreignPorts) {
        ports.outs.push_back({{"Microsoft GS Wavetable Synth", "Microsoft GS Wavetable Synth"}, -1, true});
        ports.ins.push_back({{"USB MIDI Interface", InterfacePath("vid_0499&pid_1009", 0, "global")}, -1, true});
        ports.outs.push_back({{"USB MIDI Interface", InterfacePath("vid_0499&pid_1009", 0, "global")}, -1, true});
    }
    for (int c = 0; c < 3; ++c) {
        const int leadsTo = c == 2 || options.everyCable ? 0 : -2;
        ports.ins.push_back({{inNames[c], InterfacePath(kDeviceId, 3, tags[c])}, leadsTo, options.deviceAttached});
        ports.outs.push_back({{outNames[c], InterfacePath(kDeviceId, 3, tags[c])}, leadsTo, options.deviceAttached});
    }
    if (options.partner) {
        sim::DeviceFirmwareSettings ps = options.device;
        ps.partner = true;
        partner = std::make_unique<sim::DeviceFirmware>(ps, [this](std::span<const std::uint8_t> b) {
            ports.DeliverFromDevice(1, b);
        });
        ports.devices.push_back(partner.get());
        ports.ins.push_back({{"VIRAD", InterfacePath(kPartnerId, 1, "global")}, 1, true});
        ports.outs.push_back({{"VIRAD", InterfacePath(kPartnerId, 1, "global")}, 1, true});
    }

    ports.replyIdentifier.resize(ports.devices.size());
    ports.exclusive = options.exclusiveOpen;
    settings.deviceIdText = kDeviceId;
    settings.partnerIdText = kPartnerId;
    settings.log = [this](const std::string& line) { log.push_back(line); };
    protocol = std::make_unique<FirmwareUpdateProtocol>(
        executor, ports, settings, ManufacturerId::product(), view, FirmwareParts{stc, rwa},
        [this](const FirmwareParts& p) { return prepareFiles ? prepareFiles(p) : true; });
    if (options.deviceAttached) {
        protocol->deviceArrived(options.partner);
    }
    Run(3000);
}

UpdateRig::~UpdateRig()
{
    protocol.reset();
    executor.runPosted();
}

void UpdateRig::Run(std::uint64_t ms)
{
    const std::uint64_t until = now + ms * 1000;
    for (;;) {
        executor.runPosted();
        std::uint64_t next = std::min({executor.nextDueUs(), device->NextEventUs(),
                                       partner ? partner->NextEventUs() : UINT64_MAX});
        if (next > until) {
            break;
        }
        now = std::max(now, next);
        device->AdvanceTo(now);
        if (partner) {
            partner->AdvanceTo(now);
        }
        executor.advanceTo(now);
    }
    now = until;
    device->AdvanceTo(now);
    if (partner) {
        partner->AdvanceTo(now);
    }
    executor.advanceTo(now);
}

bool UpdateRig::RunUntil(const std::function<bool()>& done, std::uint64_t ms)
{
    for (std::uint64_t t = 0; t < ms; t += 50) {
        if (done()) {
            return true;
        }
        Run(50);
    }
    return done();
}

void UpdateRig::Plug(bool broadcastArrival)
{
    device->PowerOn();
    for (auto* list : {&ports.ins, &ports.outs}) {
        for (SimPort& p : *list) {
            if (p.device == 0 || p.device == -2) {
                p.present = true;
            }
        }
    }
    if (broadcastArrival) {
        protocol->deviceArrived(options.partner);
    }
}

void UpdateRig::Unplug()
{
    device->PowerOff();
    for (auto* list : {&ports.ins, &ports.outs}) {
        for (SimPort& p : *list) {
            if (p.device == 0 || p.device == -2) {
                p.present = false;
            }
        }
    }
    protocol->deviceRemoved();
}

void UpdateRig::PowerCycle()
{
    Unplug();
    Run(1500);
    Plug();
}

void UpdateRig::ClickUpdate()
{
    protocol->updateConfirmed();
}

bool UpdateRig::Finished() const
{
    const auto phase = protocol->getPhase();
    return phase == FirmwareUpdateProtocol::Phase::Done || phase == FirmwareUpdateProtocol::Phase::Failed;
}

bool UpdateRig::Succeeded() const
{
    return protocol->getPhase() == FirmwareUpdateProtocol::Phase::Done && view.doneVisible;
}

::testing::AssertionResult UpdateRig::DeviceHoldsParts() const
{
    const auto app = device->ProgramFlash().Application();
    if (!std::equal(stc.begin(), stc.end(), app.begin())) {
        const auto diff = std::mismatch(stc.begin(), stc.end(), app.begin());
        return ::testing::AssertionFailure() << "STC differs at part offset " << (diff.first - stc.begin());
    }
    const auto nor = device->Flash().Bytes();
    if (!std::equal(rwa.begin(), rwa.end(), nor.begin())) {
        const auto diff = std::mismatch(rwa.begin(), rwa.end(), nor.begin());
        return ::testing::AssertionFailure() << "RWA differs at flash address " << (diff.first - rwa.begin());
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult UpdateRig::UntouchedRegionsIntact() const
{
    const auto boot = device->ProgramFlash().BootRegion();
    if (!std::equal(bootBefore.begin(), bootBefore.end(), boot.begin())) {
        return ::testing::AssertionFailure() << "the boot region changed";
    }
    const sim::NorFlash& nor = device->Flash();
    for (std::size_t s = 0; s < nor.SectorCount(); ++s) {
        if (nor.SectorStart(s) < rwa.size()) {
            continue;
        }
        if (nor.EraseCount(s) != eraseCountsBefore[s] ||
            !std::equal(norBefore.begin() + nor.SectorStart(s), norBefore.begin() + nor.SectorStart(s) + nor.SectorSize(s),
                        nor.Bytes().begin() + nor.SectorStart(s))) {
            return ::testing::AssertionFailure() << "sector " << s << " was touched";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace updatertest
