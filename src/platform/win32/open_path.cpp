#include "platform/open_path.h"

#include "platform/path_text.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <system_error>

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

// ShellExecuteExW with the "open" verb; the error is the reason alone, without the target.
Result<void> shell_open(std::wstring const& target)
{
    // The shell may hand the request to COM-based handlers, which want an apartment on this
    // thread; one that already exists (of either kind) is used as it is.
    HRESULT const com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    BOOL const opened = ShellExecuteExW(&info);
    DWORD const error = opened ? ERROR_SUCCESS : GetLastError();
    if (SUCCEEDED(com))
        CoUninitialize();
    if (!opened)
        return Error(system_message(error));
    return {};
}

} // namespace

Result<void> open_path(std::filesystem::path const& path)
{
    auto const context = "opening " + path_text(path);
    std::error_code ec;
    auto const absolute = std::filesystem::absolute(path, ec);
    if (ec)
        return Error(ec.message()).context(context);
    bool const exists = std::filesystem::exists(absolute, ec);
    if (ec)
        return Error(ec.message()).context(context);
    if (!exists)
        return Error(std::make_error_code(std::errc::no_such_file_or_directory).message()).context(context);
    if (auto opened = shell_open(absolute.native()); !opened)
        return opened.error().context(context);
    return {};
}

Result<void> open_url(std::string const& url)
{
    // The host's own address is ASCII.
    return shell_open(std::wstring(url.begin(), url.end()));
}

} // namespace zarn::platform
