// The POSIX side of the PowerShell search: PATH entries split at ':', programs must be
// executable, and PowerShell 7 goes by "pwsh" there.

#include "platform/environment.h"
#include "powershell/locate.h"

#include <unistd.h>

namespace zarn::powershell {

PowerShellSearch host_powershell_search()
{
    PowerShellSearch search;
    search.variable = [](char const* name) { return platform::env_text(name); };
    search.is_program = [](std::filesystem::path const& path) {
        std::error_code ec;
        return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
    };
    search.path_separator = ':';
    search.extra_names = {"pwsh"};
    search.profile_fallback_variable = "HOME";
    return search;
}

} // namespace zarn::powershell
