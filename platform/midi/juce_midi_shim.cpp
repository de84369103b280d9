#include "juce_midi_shim.h"

#undef midiInMessage
#undef midiOutMessage

#include <vector>

namespace juce {

namespace {

// `units` UTF-16 code units into `out`: the wchar_t characters written.
size_t ToWide(const char16_t* text, size_t units, wchar_t* out)
{
    size_t written = 0;
    for (size_t i = 0; i < units; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        out[written++] = static_cast<wchar_t>(c);
    }
    return written;
}

template <typename Wide, typename Platform>
void CopyCommon(const Platform& from, Wide& to)
{
    to.wMid = from.wMid;
    to.wPid = from.wPid;
    to.vDriverVersion = from.vDriverVersion;
    size_t units = 0;
    while (units < MAXPNAMELEN && from.szPname[units] != 0) {
        ++units;
    }
    // A name that fills the field has no terminator; one that ends in half a
    // pair loses it.
    wchar_t name[MAXPNAMELEN + 1] = {};
    const size_t written = ToWide(from.szPname, units, name);
    const size_t kept = written < MAXPNAMELEN ? written : MAXPNAMELEN - 1;
    std::copy(name, name + kept, to.szPname);
    to.szPname[kept] = 0;
    to.dwSupport = from.dwSupport;
}

// The path of a port, as the platform writes it: units, terminator included.
template <typename Handle>
MMRESULT QueryPath(MMRESULT (*query)(Handle, UINT, DWORD_PTR, DWORD_PTR), Handle handle, std::vector<char16_t>& path)
{
    ULONG bytes = 0;
    MMRESULT result = query(handle, DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&bytes), 0);
    if (result != MMSYSERR_NOERROR) {
        return result;
    }
    path.assign(bytes / sizeof(char16_t) + 1, 0);
    result = query(handle, DRV_QUERYDEVICEINTERFACE, reinterpret_cast<DWORD_PTR>(path.data()), bytes);
    path.back() = 0;
    return result;
}

template <typename Handle>
MMRESULT PortMessage(MMRESULT (*query)(Handle, UINT, DWORD_PTR, DWORD_PTR), Handle handle, UINT message,
                     DWORD_PTR param1, DWORD_PTR param2)
{
    if (message != DRV_QUERYDEVICEINTERFACESIZE && message != DRV_QUERYDEVICEINTERFACE) {
        return query(handle, message, param1, param2);
    }
    if (param1 == 0) {
        return MMSYSERR_INVALPARAM;
    }
    std::vector<char16_t> path;
    const MMRESULT result = QueryPath(query, handle, path);
    if (result != MMSYSERR_NOERROR) {
        return result;
    }
    std::vector<wchar_t> wide(path.size());
    size_t characters = ToWide(path.data(), path.size(), wide.data());
    while (characters > 0 && wide[characters - 1] == 0) {
        --characters;
    }
    const size_t bytes = (characters + 1) * sizeof(wchar_t);
    if (message == DRV_QUERYDEVICEINTERFACESIZE) {
        *reinterpret_cast<ULONG*>(param1) = static_cast<ULONG>(bytes);
        return MMSYSERR_NOERROR;
    }
    if (param2 < bytes) {
        return MMSYSERR_INVALPARAM;
    }
    auto* out = reinterpret_cast<wchar_t*>(param1);
    std::copy(wide.begin(), wide.begin() + characters, out);
    out[characters] = 0;
    return MMSYSERR_NOERROR;
}

}  // namespace

MMRESULT midiInGetDevCaps(UINT_PTR deviceId, MIDIINCAPS* caps, UINT capsBytes)
{
    if (caps == nullptr || capsBytes < sizeof(MIDIINCAPS)) {
        return MMSYSERR_INVALPARAM;
    }
    MIDIINCAPSW platformCaps{};
    const MMRESULT result = ::midiInGetDevCapsW(deviceId, &platformCaps, sizeof(platformCaps));
    if (result == MMSYSERR_NOERROR) {
        CopyCommon(platformCaps, *caps);
    }
    return result;
}

MMRESULT midiOutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPS* caps, UINT capsBytes)
{
    if (caps == nullptr || capsBytes < sizeof(MIDIOUTCAPS)) {
        return MMSYSERR_INVALPARAM;
    }
    MIDIOUTCAPSW platformCaps{};
    const MMRESULT result = ::midiOutGetDevCapsW(deviceId, &platformCaps, sizeof(platformCaps));
    if (result == MMSYSERR_NOERROR) {
        CopyCommon(platformCaps, *caps);
        caps->wTechnology = platformCaps.wTechnology;
        caps->wVoices = platformCaps.wVoices;
        caps->wNotes = platformCaps.wNotes;
        caps->wChannelMask = platformCaps.wChannelMask;
    }
    return result;
}

MMRESULT WideMidiInMessage(HMIDIIN handle, UINT message, DWORD_PTR param1, DWORD_PTR param2)
{
    return PortMessage(&::midiInMessage, handle, message, param1, param2);
}

MMRESULT WideMidiOutMessage(HMIDIOUT handle, UINT message, DWORD_PTR param1, DWORD_PTR param2)
{
    return PortMessage(&::midiOutMessage, handle, message, param1, param2);
}

}  // namespace juce
