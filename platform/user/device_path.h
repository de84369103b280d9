// Device paths between Win32's form ("\\?\ROOT#...") and the NT form the
// kernel's symbolic links use ("\??\ROOT#...").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::user {

// "\\?\X" and "\\.\X" name "\??\X"; other names are no device's.
inline std::optional<std::u16string> NtPathFromWin32(std::u16string_view path)
{
    if (path.size() > 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'?' || path[2] == u'.') &&
        path[3] == u'\\') {
        return u"\\??\\" + std::u16string(path.substr(4));
    }
    return std::nullopt;
}

inline std::u16string Win32PathFromNt(std::u16string_view link)
{
    if (link.starts_with(u"\\??\\")) {
        return u"\\\\?\\" + std::u16string(link.substr(4));
    }
    return std::u16string(link);
}

}  // namespace platform::user
