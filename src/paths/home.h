#pragma once

// The Zarn home folder and the host's paths inside it. The home folder is resolved afresh
// at every call, from ZARN_HOME when it holds usable text, else from the platform's user
// folders; nothing caches it and resolving it never creates it. Every other path here is
// the home folder resolved at that moment plus fixed components.

#include "install_script/script_kind.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zarn::paths {

// ZARN_HOME exactly as set (untrimmed) when it is set, valid Unicode and not blank; else
// the local data folder + "zarn"; else the profile folder + ".zarn"; else ".zarn" relative
// to the working directory. Never fails.
std::filesystem::path zarn_home();

// The same rules, given what the environment and the platform said; for tests and for the
// home resolution above.
std::filesystem::path resolve_home(std::optional<std::string> const& zarn_home_variable,
                                   std::optional<std::filesystem::path> const& local_data_folder,
                                   std::optional<std::filesystem::path> const& profile_folder);

std::filesystem::path log_dir();          // home + logs
std::filesystem::path log_file();         // log_dir + bootstrap-installer.log
std::filesystem::path script_cache_dir(); // home + bootstrap-cache
std::filesystem::path script_path(ScriptKind kind); // script cache + install-bundled-v1.ps1 / .sh
std::filesystem::path install_root();     // home + zarn-agent
std::filesystem::path update_marker();    // home + .zarn-update-in-progress

// The installer copy that serves as the updater, and the two names the self-copy uses while
// replacing it. The copy is called zarn-setup.exe on every platform: the name is part of the
// home folder's layout that the installed product relies on.
std::filesystem::path installer_copy();          // home + zarn-setup.exe
std::filesystem::path installer_temporary_copy(); // home + zarn-setup.zarn-new
std::filesystem::path installer_previous_copy();  // home + zarn-setup.zarn-old

} // namespace zarn::paths
