#pragma once

// The user's folders the home folder defaults are built from. On Windows these are the known
// folders FOLDERID_LocalAppData and FOLDERID_Profile; on POSIX the XDG data folder
// ($XDG_DATA_HOME, else $HOME/.local/share) and the home directory ($HOME, else the
// password database). Nothing when the system cannot say.

#include <filesystem>
#include <optional>

namespace zarn::platform {

std::optional<std::filesystem::path> local_data_folder();
std::optional<std::filesystem::path> profile_folder();

} // namespace zarn::platform
