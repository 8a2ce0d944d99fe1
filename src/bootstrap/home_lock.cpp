/*
 * Builds the lock path under the home folder and takes the lock without waiting, wrapping each
 * failure in a step context and then the home folder context.
 */
#include "bootstrap/home_lock.h"

#include "platform/path_text.h"

#include <system_error>

namespace zarn::bootstrap {

std::filesystem::path home_lock_path(std::filesystem::path const& home)
{
    return home / "bootstrap-cache" / ".zarn-setup.lock";
}

Result<std::optional<platform::FileLock>> lock_home_folder(std::filesystem::path const& home)
{
    auto const context = "locking home folder " + platform::path_text(home);
    auto const path = home_lock_path(home);
    std::error_code ec;
    // The error_code form turns a failure into a returned error instead of an exception; an
    // existing folder is no error.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return Error(ec.message()).context("creating " + platform::path_text(path.parent_path())).context(context);
    auto locked = platform::FileLock::try_lock(path);
    // Only an error stops here; an empty result, meaning another holder has the lock, is passed on
    // as success.
    if (!locked)
        return locked.error().context("opening " + platform::path_text(path)).context(context);
    return std::move(locked).value();
}

} // namespace zarn::bootstrap
