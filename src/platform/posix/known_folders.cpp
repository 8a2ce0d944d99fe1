/*
 * Picks the user's base folders on POSIX. The local data folder comes from XDG_DATA_HOME, or else
 * from HOME plus .local/share. The profile folder comes from HOME, or failing that from the
 * password database entry of the real user id. Each source must give an absolute path or it is
 * skipped. No folder is created or checked for existence here.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace zarn::platform {

namespace {

// An environment value usable as a base folder: set, and absolute (the XDG rule: relative
// values are ignored).
std::optional<std::filesystem::path> absolute_env(char const* name)
{
    char const* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> password_database_home()
{
    long const suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no size to suggest; a 16384-byte buffer is used then.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

} // namespace

std::optional<std::filesystem::path> local_data_folder()
{
    if (auto xdg = absolute_env("XDG_DATA_HOME"))
        return xdg;
    if (auto home = absolute_env("HOME"))
        return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> profile_folder()
{
    if (auto home = absolute_env("HOME"))
        return home;
    return password_database_home();
}

} // namespace zarn::platform
