/*
 * Finds the running program's path by reading the /proc/self/exe link, and on failure returns the
 * system's error text with context added.
 */
#include "platform/current_executable.h"

#include <system_error>

namespace zarn::platform {

Result<std::filesystem::path> current_executable()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return Error(ec.message()).context("finding the running executable (/proc/self/exe)");
    return path;
}

} // namespace zarn::platform
