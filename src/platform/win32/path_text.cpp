/*
 * Converts between std::filesystem::path and UTF-8 text on Windows, where a path's native form is
 * UTF-16. Each direction first asks the Win32 conversion for the length it needs, then converts
 * into a string of exactly that size; a failed size query (zero) leaves an empty result rather
 * than a partial one.
 */
#include "platform/path_text.h"

#include <windows.h>

namespace zarn::platform {

// Without WC_ERR_INVALID_CHARS the conversion writes U+FFFD for unpaired surrogates.
std::string path_text(std::filesystem::path const& path)
{
    std::wstring const& wide = path.native();
    // Empty input returns early, since a zero-length conversion call reports failure instead of an
    // empty result.
    if (wide.empty())
        return {};
    int const bytes =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), bytes, nullptr,
                            nullptr);
    return text;
}

std::filesystem::path path_from_text(std::string_view text)
{
    if (text.empty())
        return {};
    int const units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // Sized from the first call, so the second fills it exactly and no terminator is added.
    std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
    if (units > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
    return std::filesystem::path(wide);
}

} // namespace zarn::platform
