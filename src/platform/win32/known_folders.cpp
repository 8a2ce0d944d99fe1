#include "platform/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace zarn::platform {

namespace {

// Default flags and no access token: the folder of the user running the installer.
std::optional<std::filesystem::path> known_folder(KNOWNFOLDERID const& id)
{
    PWSTR raw = nullptr;
    HRESULT const result = SHGetKnownFolderPath(id, 0, nullptr, &raw);
    std::optional<std::filesystem::path> folder;
    if (SUCCEEDED(result) && raw != nullptr)
        folder = std::filesystem::path(raw);
    CoTaskMemFree(raw); // required even when the call failed
    return folder;
}

} // namespace

std::optional<std::filesystem::path> local_data_folder() { return known_folder(FOLDERID_LocalAppData); }

std::optional<std::filesystem::path> profile_folder() { return known_folder(FOLDERID_Profile); }

} // namespace zarn::platform
