#include "platform/environment.h"

#include <windows.h>

#include <vector>

namespace zarn::platform {

std::optional<std::string> env_text(char const* name)
{
    std::wstring wide_name(name, name + std::char_traits<char>::length(name)); // names are ASCII
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0)
        return std::nullopt; // unset (an empty value reports 1 for its terminator)
    std::vector<wchar_t> value(size);
    DWORD const length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (length >= size)
        return std::nullopt; // changed between the two calls; treat as unset
    if (length == 0)
        return std::string();
    // WC_ERR_INVALID_CHARS refuses unpaired surrogates: such a value is not Unicode.
    int const bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(length),
                                          nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(length), text.data(), bytes,
                        nullptr, nullptr);
    return text;
}

} // namespace zarn::platform
