#include "platform/detached_process.h"

#include "platform/path_text.h"
#include "platform/win32/system_message.h"

#include <windows.h>

#include <string>

namespace zarn::platform {

Result<void> start_detached(std::filesystem::path const& program, std::filesystem::path const& working_directory)
{
    // The command line holds only the quoted program: no arguments. CreateProcessW may write
    // into it, so it is a buffer of our own.
    std::wstring command_line = L"\"" + program.native() + L"\"";
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    BOOL const started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                        DETACHED_PROCESS, nullptr,
                                        working_directory.empty() ? nullptr : working_directory.c_str(), &startup,
                                        &process);
    if (!started)
        return Error(system_message(GetLastError()));
    // Nothing waits on the process: both handles go at once.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

} // namespace zarn::platform
