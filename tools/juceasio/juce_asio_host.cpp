// The parts of juce_audio_devices that JUCE's ASIO host needs, compiled once:
// the device and device-type base classes, the rate list, and the host itself
// (juce_win32_ASIO.cpp, unchanged) over the platform's registry, COM and
// ASIO declaration, with the Windows-only names it takes from the shim.
#include "juce_asio_host.h"

#include <juce_audio_devices/audio_io/juce_SampleRateHelpers.cpp>
#include <juce_audio_devices/audio_io/juce_AudioIODevice.cpp>
#include <juce_audio_devices/audio_io/juce_AudioIODeviceType.cpp>

#include "juce_win32_shim.h"

#include <juce_audio_devices/native/juce_win32_ASIO.cpp>

namespace juceasio {

std::unique_ptr<juce::AudioIODeviceType> CreateAsioDeviceType()
{
    return std::make_unique<juce::ASIOAudioIODeviceType>();
}

}  // namespace juceasio
