/*
 * Resolves the Zarn home folder from ZARN_HOME or the platform's user folders, and builds each
 * fixed path under it. zarn_home reads the environment on each call and hands what the platform
 * reports to resolve_home, which takes the first usable source. Every other function appends fixed
 * components to a fresh zarn_home() result, so a changed ZARN_HOME takes effect on the next call.
 */
#include "paths/home.h"

#include "platform/environment.h"
#include "platform/known_folders.h"
#include "platform/path_text.h"
#include "util/utf8.h"

namespace zarn::paths {

std::filesystem::path resolve_home(std::optional<std::string> const& zarn_home_variable,
                                   std::optional<std::filesystem::path> const& local_data_folder,
                                   std::optional<std::filesystem::path> const& profile_folder)
{
    // Blank text falls through to the folders; any other value is used untrimmed.
    if (zarn_home_variable && !utf8::is_blank(*zarn_home_variable))
        return platform::path_from_text(*zarn_home_variable);
    if (local_data_folder)
        return *local_data_folder / "zarn";
    if (profile_folder)
        return *profile_folder / ".zarn";
    return ".zarn";
}

std::filesystem::path zarn_home()
{
    auto variable = platform::env_text("ZARN_HOME");
    if (variable && !utf8::is_blank(*variable))
        return platform::path_from_text(*variable);
    // The platform folders are asked for only when the variable does not decide.
    auto local = platform::local_data_folder();
    // The variable was already checked, so nullopt is passed. The profile folder is fetched only
    // when there is no local data folder, since resolve_home would ignore it otherwise.
    return resolve_home(std::nullopt, local, local ? std::nullopt : platform::profile_folder());
}

std::filesystem::path log_dir() { return zarn_home() / "logs"; }
std::filesystem::path log_file() { return log_dir() / "bootstrap-installer.log"; }
std::filesystem::path script_cache_dir() { return zarn_home() / "bootstrap-cache"; }

std::filesystem::path script_path(ScriptKind kind)
{
    return script_cache_dir() / (kind == ScriptKind::Ps1 ? "install-bundled-v1.ps1" : "install-bundled-v1.sh");
}

std::filesystem::path install_root() { return zarn_home() / "zarn-agent"; }
std::filesystem::path update_marker() { return zarn_home() / ".zarn-update-in-progress"; }
std::filesystem::path installer_copy() { return zarn_home() / "zarn-setup.exe"; }
std::filesystem::path installer_temporary_copy() { return zarn_home() / "zarn-setup.zarn-new"; }
std::filesystem::path installer_previous_copy() { return zarn_home() / "zarn-setup.zarn-old"; }

} // namespace zarn::paths
