// The Windows side of the PowerShell search: PATH entries split at ';', any regular file of
// the name is taken, and the names are the .exe ones only.

#include "platform/environment.h"
#include "powershell/locate.h"

namespace zarn::powershell {

PowerShellSearch host_powershell_search()
{
    PowerShellSearch search;
    search.variable = [](char const* name) { return platform::env_text(name); };
    search.is_program = [](std::filesystem::path const& path) {
        std::error_code ec;
        return std::filesystem::is_regular_file(path, ec);
    };
    search.path_separator = ';';
    return search;
}

} // namespace zarn::powershell
