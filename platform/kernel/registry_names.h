// Registry names compare without regard to case. Only ASCII letters are
// folded: every name the platform and the product use is ASCII.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace platform::registry_names {

constexpr char16_t Upper(char16_t c) noexcept
{
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

inline std::u16string Upper(std::u16string_view text)
{
    std::u16string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](char16_t c) { return Upper(c); });
    return result;
}

inline bool EqualNoCase(std::u16string_view a, std::u16string_view b) noexcept
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Upper(x) == Upper(y); });
}

// For messages: ASCII as is, anything else as '?'.
inline std::string Narrow(std::u16string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (char16_t c : text) {
        result += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return result;
}

}  // namespace platform::registry_names
