// What JUCE's Windows MIDI back end (juce_audio_devices/native/
// juce_win32_Midi.cpp) takes from Windows and from JUCE's Windows build that
// neither our platform nor JUCE's Linux build provide. Included inside
// nothing, right before that file, in the one translation unit that compiles
// it.
//
// On Windows JUCE is built with UNICODE: WCHAR is wchar_t, the capability
// records' names are wchar_t, and JUCE turns them and the interface paths
// that DRV_QUERYDEVICEINTERFACE writes straight into Strings. Here wchar_t is
// 32 bits while the platform's WCHAR is char16_t, so the names JUCE uses are
// declared again inside namespace juce (where the file lives) in their
// wchar_t form, and the calls that carry strings convert on the way. Every
// other WinMM call JUCE makes goes to the platform as it stands.
#pragma once

#include <mmsystem.h>
#include <windows.h>

// The capability calls are macros for the W forms in the platform's
// mmsystem.h; JUCE's calls go to the wchar_t forms below instead.
#undef midiInGetDevCaps
#undef midiOutGetDevCaps

// JUCE tests an input header's completion with the wave header's flag, which
// has the value of MHDR_DONE.
#define WHDR_DONE MHDR_DONE

namespace juce {

using WCHAR = wchar_t;

// Only named by a declaration JUCE makes for its WinRT service, which is off.
struct RTL_OSVERSIONINFOW;

struct MIDIINCAPS {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    wchar_t szPname[MAXPNAMELEN];
    DWORD dwSupport;
};

struct MIDIOUTCAPS {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    wchar_t szPname[MAXPNAMELEN];
    WORD wTechnology;
    WORD wVoices;
    WORD wNotes;
    WORD wChannelMask;
    DWORD dwSupport;
};

MMRESULT midiInGetDevCaps(UINT_PTR deviceId, MIDIINCAPS* caps, UINT capsBytes);
MMRESULT midiOutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPS* caps, UINT capsBytes);

// DRV_QUERYDEVICEINTERFACESIZE answers the bytes of the path in wchar_t, its
// terminator included, and DRV_QUERYDEVICEINTERFACE writes it as wchar_t;
// every other message goes to the platform unchanged.
MMRESULT WideMidiInMessage(HMIDIIN handle, UINT message, DWORD_PTR param1, DWORD_PTR param2);
MMRESULT WideMidiOutMessage(HMIDIOUT handle, UINT message, DWORD_PTR param1, DWORD_PTR param2);

}  // namespace juce

// The handle types live in the global namespace, so argument-dependent lookup
// would offer the platform's calls beside the ones above: JUCE's calls are
// renamed instead. The translation unit undoes this after JUCE's file.
#define midiInMessage WideMidiInMessage
#define midiOutMessage WideMidiOutMessage
