#include "platform/detached_process.h"

#include "platform/path_text.h"

#include <windows.h>

#include <string>

namespace zarn::platform {

namespace {

std::string system_message(DWORD code)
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

} // namespace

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
