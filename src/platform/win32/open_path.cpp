#include "platform/open_path.h"

#include "platform/path_text.h"
#include "platform/win32/system_message.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <system_error>

namespace zarn::platform {

namespace {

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

Result<void> open_existing_path(std::filesystem::path const& absolute) { return shell_open(absolute.native()); }

Result<void> open_url(std::string const& url)
{
    // The host's own address is ASCII.
    return shell_open(std::wstring(url.begin(), url.end()));
}

} // namespace zarn::platform
