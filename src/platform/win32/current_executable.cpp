/*
 * Finds the running program's path with GetModuleFileNameW, doubling the buffer from MAX_PATH for
 * as long as the result fills it, since a length equal to the buffer size means the path was cut
 * short.
 */
#include "platform/current_executable.h"

#include <windows.h>

#include <system_error>
#include <vector>

namespace zarn::platform {

Result<std::filesystem::path> current_executable()
{
    // GetModuleFileNameW truncates silently; grow the buffer until the whole path fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD const length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
            return Error(ec.message()).context("finding the running executable");
        }
        if (length < buffer.size())
            return std::filesystem::path(std::wstring(buffer.data(), length));
        // From 260 the sizes run 520, 1040 and onward up to 33280; once at least 32768 is reached
        // and the path still does not fit, the loop stops with an error.
        if (buffer.size() >= 32768)
            return Error("path longer than 32767 characters").context("finding the running executable");
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace zarn::platform
