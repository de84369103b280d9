#include "juce_win32_shim.h"

#include <string>
#include <vector>

namespace juce {

HWND juce_messageWindowHandle = nullptr;

namespace {

std::u16string ToUtf16(const wchar_t* text)
{
    std::u16string converted;
    for (; *text != 0; ++text) {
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

}  // namespace

int MultiByteToWideChar(UINT, DWORD, const char* text, int length, wchar_t* wide, int wideLength)
{
    if (length < 0) {
        length = static_cast<int>(std::strlen(text)) + 1;
    }
    if (length > wideLength) {
        return 0;
    }
    for (int i = 0; i < length; ++i) {
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    }
    return length;
}

LSTATUS RegOpenKey(HKEY key, const wchar_t* subKey, PHKEY result)
{
    return RegOpenKeyEx(key, subKey, 0, MAXIMUM_ALLOWED, result);
}

LSTATUS RegOpenKeyEx(HKEY key, const wchar_t* subKey, DWORD options, REGSAM access, PHKEY result)
{
    const std::u16string name = subKey != nullptr ? ToUtf16(subKey) : std::u16string();
    return ::RegOpenKeyExW(key, subKey != nullptr ? name.c_str() : nullptr, options, access, result);
}

LSTATUS RegEnumKey(HKEY key, DWORD index, wchar_t* name, DWORD capacity)
{
    std::vector<char16_t> buffer(capacity + 1);
    DWORD length = capacity;
    const LSTATUS error = ::RegEnumKeyExW(key, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (error == ERROR_SUCCESS) {
        name[ToWide(buffer.data(), length, name)] = 0;
    }
    return error;
}

LSTATUS RegQueryValueEx(HKEY key, const wchar_t* valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                        LPDWORD dataBytes)
{
    const std::u16string name = valueName != nullptr ? ToUtf16(valueName) : std::u16string();
    const LPCWSTR platformName = valueName != nullptr ? name.c_str() : nullptr;
    DWORD valueType = REG_NONE;
    DWORD bytes = 0;
    // The stored size first, in UTF-16 bytes, to size the buffer.
    LSTATUS error = ::RegQueryValueExW(key, platformName, reserved, &valueType, nullptr, &bytes);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::vector<BYTE> stored(bytes + sizeof(char16_t));
    error = ::RegQueryValueExW(key, platformName, reserved, &valueType, stored.data(), &bytes);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (type != nullptr) {
        *type = valueType;
    }
    const bool isString = valueType == REG_SZ || valueType == REG_EXPAND_SZ || valueType == REG_MULTI_SZ;
    std::vector<wchar_t> wide;
    if (isString) {
        wide.resize(bytes / sizeof(char16_t) + 1);
        wide.resize(ToWide(reinterpret_cast<const char16_t*>(stored.data()), bytes / sizeof(char16_t), wide.data()));
    }
    const DWORD needed = isString ? static_cast<DWORD>(wide.size() * sizeof(wchar_t)) : bytes;
    if (dataBytes == nullptr) {
        return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    }
    const DWORD capacity = *dataBytes;
    *dataBytes = needed;
    if (data == nullptr) {
        return ERROR_SUCCESS;
    }
    if (needed > capacity) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, isString ? static_cast<const void*>(wide.data()) : stored.data(), needed);
    return ERROR_SUCCESS;
}

HRESULT CLSIDFromString(const wchar_t* text, CLSID* clsid)
{
    return ::CLSIDFromString(ToUtf16(text).c_str(), clsid);
}

}  // namespace juce
