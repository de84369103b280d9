#include "platform_midi_ports.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace
{
    std::vector<PortDescription> describe (const juce::Array<juce::MidiDeviceInfo>& list)
    {
        std::vector<PortDescription> ports;

        for (const auto& info : list)
            ports.push_back ({ info.name.toStdString(), info.identifier.toStdString() });

        return ports;
    }

    class Input : public UpdaterMidiInput, private juce::MidiInputCallback
    {
    public:
        Input (const PortDescription& p, UpdaterMidiSystem::InputHandler h) : port (p), handler (std::move (h)) {}

        // JUCE's input no longer calls this client once it is deleted: its
        // port's collector takes the same lock to call and to remove a client.
        ~Input() override
        {
            if (device != nullptr)
                device->stop();
        }

        bool open()
        {
            device = juce::MidiInput::openDevice (juce::String (port.identifier), this);
            return device != nullptr;
        }

        void start() override { device->start(); }

    private:
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
        {
            handler (port, std::span<const std::uint8_t> (message.getRawData(), (size_t) message.getRawDataSize()));
        }

        PortDescription port;
        UpdaterMidiSystem::InputHandler handler;
        std::unique_ptr<juce::MidiInput> device;
    };

    class Output : public UpdaterMidiOutput
    {
    public:
        explicit Output (std::unique_ptr<juce::MidiOutput> d) : device (std::move (d)) {}

        void send (std::span<const std::uint8_t> message) override
        {
            if (! message.empty() && message.front() == 0xF0)
                device->sendMessageNow (juce::MidiMessage (message.data(), (int) message.size()));
        }

    private:
        std::unique_ptr<juce::MidiOutput> device;
    };
}

std::vector<PortDescription> PlatformMidiSystem::inputs()  { return describe (juce::MidiInput::getAvailableDevices()); }
std::vector<PortDescription> PlatformMidiSystem::outputs() { return describe (juce::MidiOutput::getAvailableDevices()); }

std::unique_ptr<UpdaterMidiInput> PlatformMidiSystem::openInput (const PortDescription& port, InputHandler handler)
{
    auto input = std::make_unique<Input> (port, std::move (handler));
    return input->open() ? std::move (input) : nullptr;
}

std::unique_ptr<UpdaterMidiOutput> PlatformMidiSystem::openOutput (const PortDescription& port)
{
    auto device = juce::MidiOutput::openDevice (juce::String (port.identifier));
    return device != nullptr ? std::make_unique<Output> (std::move (device)) : nullptr;
}
