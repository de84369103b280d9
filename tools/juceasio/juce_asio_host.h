// JUCE's own ASIO host, built from JUCE's Windows sources as they stand:
// the "ASIO" AudioIODeviceType an application on Windows gets from JUCE.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace juceasio {

std::unique_ptr<juce::AudioIODeviceType> CreateAsioDeviceType();

}  // namespace juceasio
