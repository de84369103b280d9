// What JUCE's Windows ASIO host (juce_audio_devices/native/juce_win32_ASIO.cpp)
// takes from Windows and from JUCE's Windows build that neither our platform
// nor JUCE's Linux build provide. Included inside nothing, right before that
// file, in the one translation unit that compiles it.
//
// On Windows JUCE is built with UNICODE: its TCHAR, WCHAR and OLESTR strings
// are wchar_t, the registry's TCHAR entry points are the W ones, and JUCE
// passes its wchar_t strings straight to them. Here wchar_t is 32 bits while
// the platform's WCHAR is char16_t, so the names JUCE uses are declared again
// inside namespace juce (where the file lives) in their wchar_t form, and the
// registry and COM calls convert to the platform's UTF-16 on the way.
#pragma once

#include <iasiodrv.h>
#include <objbase.h>
#include <windows.h>
#include <winreg.h>

#include <cstring>
#include <exception>

// Structured exception handling: the host guards the driver's Release and
// creation with __try/__except. A C++ catch-all is the nearest this compiler
// has; a fault in the driver still ends the process, which is what a test wants.
#ifndef __try
#define __try try
#endif
#define __except(filter) catch (...)
#define EXCEPTION_EXECUTE_HANDLER 1

// x64 has one calling convention.
#ifndef __cdecl
#define __cdecl
#endif

// The TCHAR registry names are macros for the W calls in the platform's
// winreg.h; the host's TCHAR calls go to the wchar_t forms below instead.
#undef RegOpenKeyEx
#undef RegQueryValueEx

#define _T(text) L##text

namespace juce {

using WCHAR = wchar_t;
using TCHAR = wchar_t;
using LPTSTR = wchar_t*;
using LPCTSTR = const wchar_t*;
using LPOLESTR = wchar_t*;

// JUCE's hidden message window on Windows, handed to the driver's init. Our
// message loop has no window, and ASIO drivers may only keep the handle.
extern HWND juce_messageWindowHandle;

inline constexpr UINT CP_ACP = 0;

// The ANSI code page as Latin-1: each byte is one character. Answers the
// characters written, 0 when they do not fit.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, wchar_t* wide, int wideLength);

LSTATUS RegOpenKey(HKEY key, const wchar_t* subKey, PHKEY result);
LSTATUS RegOpenKeyEx(HKEY key, const wchar_t* subKey, DWORD options, REGSAM access, PHKEY result);
// `capacity` in characters, as RegEnumKey takes it.
LSTATUS RegEnumKey(HKEY key, DWORD index, wchar_t* name, DWORD capacity);
// String data comes back as wchar_t and *dataBytes counts wchar_t bytes;
// other types come back as stored.
LSTATUS RegQueryValueEx(HKEY key, const wchar_t* valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                        LPDWORD dataBytes);

HRESULT CLSIDFromString(const wchar_t* text, CLSID* clsid);

}  // namespace juce
