// JUCE's DeviceChangeDetector compiled over the platform's windows. JUCE's
// Windows build is UNICODE: its class and window names are wchar_t, which is
// 32 bits here where the platform's WCHAR is UTF-16, and its hidden window
// names its class by the atom RegisterClassEx answered. The few calls it makes
// are declared inside namespace juce in that form and passed on converted.
#include "juce_device_change_watch.h"

#include <windows.h>

#include <juce_events/juce_events.h>

#include <map>
#include <mutex>
#include <string>

namespace juce {

using TCHAR = wchar_t;
using LPCTSTR = const wchar_t*;

struct WNDCLASSEX {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCTSTR lpszMenuName;
    LPCTSTR lpszClassName;
    HICON hIconSm;
};

namespace {

std::mutex g_classesLock;
std::map<ATOM, std::u16string> g_classes;  // the atoms this file's classes were given

std::u16string Utf16(LPCTSTR text)
{
    std::u16string converted;
    for (; text != nullptr && *text != 0; ++text) {
        const auto c = static_cast<char32_t>(*text);
        if (c >= 0x10000) {
            converted += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            converted += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            converted += static_cast<char16_t>(c);
        }
    }
    return converted;
}

// A class named by its atom (MAKEINTATOM: a value below 0x10000) or its name.
std::u16string ClassName(LPCTSTR name)
{
    const auto value = reinterpret_cast<pointer_sized_uint>(name);
    if (value < 0x10000) {
        std::lock_guard guard(g_classesLock);
        auto it = g_classes.find(static_cast<ATOM>(value));
        return it != g_classes.end() ? it->second : std::u16string();
    }
    return Utf16(name);
}

}  // namespace

ATOM RegisterClassEx(const WNDCLASSEX* windowClass)
{
    const std::u16string name = Utf16(windowClass->lpszClassName);
    WNDCLASSEXW wide{};
    wide.cbSize = sizeof(wide);
    wide.style = windowClass->style;
    wide.lpfnWndProc = windowClass->lpfnWndProc;
    wide.cbClsExtra = windowClass->cbClsExtra;
    wide.cbWndExtra = windowClass->cbWndExtra;
    wide.hInstance = windowClass->hInstance;
    wide.lpszClassName = name.c_str();
    const ATOM atom = RegisterClassExW(&wide);
    if (atom != 0) {
        std::lock_guard guard(g_classesLock);
        g_classes[atom] = name;
    }
    return atom;
}

BOOL UnregisterClass(LPCTSTR className, HINSTANCE instance)
{
    const std::u16string name = ClassName(className);
    const BOOL done = UnregisterClassW(name.c_str(), instance);
    if (done) {
        std::lock_guard guard(g_classesLock);
        std::erase_if(g_classes, [&](const auto& entry) { return entry.second == name; });
    }
    return done;
}

HWND CreateWindow(LPCTSTR className, LPCTSTR windowName, DWORD style, int x, int y, int width, int height,
                  HWND parent, HMENU menu, HINSTANCE instance, LPVOID parameter)
{
    const std::u16string name = ClassName(className);
    const std::u16string title = Utf16(windowName);
    return CreateWindowExW(0, name.c_str(), title.c_str(), style, x, y, width, height, parent, menu, instance,
                           parameter);
}

inline LONG_PTR GetWindowLongPtr(HWND window, int index)
{
    return GetWindowLongPtrW(window, index);
}

inline LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value)
{
    return SetWindowLongPtrW(window, index, value);
}

inline LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

// The one call JUCE's file makes on its Process class that JUCE's Linux build
// lacks: the module whose classes the window's class joins.
struct WindowsProcess {
    static void* getCurrentModuleInstanceHandle() { return nullptr; }
};

}  // namespace juce

#define Process WindowsProcess
#include <juce_events/native/juce_win32_HiddenMessageWindow.h>
#undef Process

namespace jucetest {

struct DeviceChangeWatch::Detector : juce::DeviceChangeDetector {
    explicit Detector(std::function<void()> callback)
        : juce::DeviceChangeDetector(L"LumoDeviceChangeWatch"), changed(std::move(callback))
    {
    }

    void systemDeviceChanged() override { changed(); }

    std::function<void()> changed;
};

DeviceChangeWatch::DeviceChangeWatch(std::function<void()> changed)
    : m_detector(std::make_unique<Detector>(std::move(changed)))
{
}

DeviceChangeWatch::~DeviceChangeWatch() = default;

}  // namespace jucetest
