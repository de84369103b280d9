#include "platform_midi_ports.h"

#include "midi_devices.h"

namespace
{
    std::vector<PortDescription> describe (const juce::Array<platform::midi::MidiDeviceInfo>& list)
    {
        std::vector<PortDescription> ports;

        for (const auto& info : list)
            ports.push_back ({ info.name.toStdString(), info.identifier.toStdString() });

        return ports;
    }

    class Input : public UpdaterMidiInput, private platform::midi::MidiInputCallback
    {
    public:
        Input (const PortDescription& p, UpdaterMidiSystem::InputHandler h) : port (p), handler (std::move (h)) {}
        ~Input() override
        {
            if (device != nullptr)
                device->stop();
        }

        bool open()
        {
            device = platform::midi::MidiInput::openDevice (juce::String (port.identifier), this);
            return device != nullptr;
        }

        void start() override { device->start(); }

    private:
        void handleIncomingMidiMessage (platform::midi::MidiInput*, const juce::MidiMessage& message) override
        {
            handler (port, std::span<const std::uint8_t> (message.getRawData(), (size_t) message.getRawDataSize()));
        }

        PortDescription port;
        UpdaterMidiSystem::InputHandler handler;
        std::unique_ptr<platform::midi::MidiInput> device;
    };

    class Output : public UpdaterMidiOutput
    {
    public:
        explicit Output (std::unique_ptr<platform::midi::MidiOutput> d) : device (std::move (d)) {}

        void send (std::span<const std::uint8_t> message) override
        {
            if (! message.empty() && message.front() == 0xF0)
                device->sendMessageNow (juce::MidiMessage (message.data(), (int) message.size()));
        }

    private:
        std::unique_ptr<platform::midi::MidiOutput> device;
    };
}

std::vector<PortDescription> PlatformMidiSystem::inputs()  { return describe (platform::midi::MidiInput::getAvailableDevices()); }
std::vector<PortDescription> PlatformMidiSystem::outputs() { return describe (platform::midi::MidiOutput::getAvailableDevices()); }

std::unique_ptr<UpdaterMidiInput> PlatformMidiSystem::openInput (const PortDescription& port, InputHandler handler)
{
    auto input = std::make_unique<Input> (port, std::move (handler));
    return input->open() ? std::move (input) : nullptr;
}

std::unique_ptr<UpdaterMidiOutput> PlatformMidiSystem::openOutput (const PortDescription& port)
{
    auto device = platform::midi::MidiOutput::openDevice (juce::String (port.identifier));
    return device != nullptr ? std::make_unique<Output> (std::move (device)) : nullptr;
}
