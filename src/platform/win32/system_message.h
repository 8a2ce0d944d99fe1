#pragma once

// The system's own text for a Windows error code (FormatMessageW), as UTF-8, without the
// trailing period and line end, so that it reads well after "opening <path>: ".

#include "platform/path_text.h"

#include <windows.h>

#include <filesystem>
#include <string>

namespace zarn::platform {

inline std::string system_message(DWORD code)
{
    wchar_t* buffer = nullptr;
    DWORD const length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr)
        return "Windows error " + std::to_string(code);
    std::wstring text(buffer, length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    return path_text(std::filesystem::path(text));
}

} // namespace zarn::platform
