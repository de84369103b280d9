// Numbers read from the panel's own files (the settings file, snapshot
// files): the files are outside input, so a value is taken only when its
// whole text is a finite number.
#pragma once

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstdlib>
#include <optional>

namespace lumo
{
    /** A key's text as a finite number; nothing when absent or not one. */
    inline std::optional<double> readPropertyNumber (const juce::PropertySet& set, const juce::String& key)
    {
        if (! set.containsKey (key))
            return {};

        const auto text = set.getValue (key).trim();

        if (text.isEmpty() || ! text.containsOnly ("0123456789+-.eE"))
            return {};

        // The C library's reader: JUCE's overflows on an exponent of many digits.
        const auto utf8 = text.toStdString();
        char* end = nullptr;
        const auto value = std::strtod (utf8.c_str(), &end);

        if (end != utf8.c_str() + utf8.size() || ! std::isfinite (value))
            return {};

        return value;
    }

    inline double readPropertyDouble (const juce::PropertySet& set, const juce::String& key, double defaultValue,
                                      double minimum, double maximum)
    {
        const auto value = readPropertyNumber (set, key);
        return value ? juce::jlimit (minimum, maximum, *value) : defaultValue;
    }

    inline int readPropertyInt (const juce::PropertySet& set, const juce::String& key, int defaultValue, int minimum,
                                int maximum)
    {
        const auto value = readPropertyNumber (set, key);
        return value ? (int) juce::jlimit ((double) minimum, (double) maximum, std::trunc (*value)) : defaultValue;
    }
}
