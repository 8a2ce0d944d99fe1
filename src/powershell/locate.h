#pragma once

// Finding the PowerShell that runs the install script, afresh for every script call. The
// search prefers Windows PowerShell 5.1 in its System32 home, then PowerShell on PATH
// (powershell.exe before pwsh.exe), and falls back to the bare name "powershell.exe" for
// process creation to resolve, or to fail with a message naming it. POSIX systems have no
// System32 and no .exe names, so there the platform adds "pwsh" to the PATH search.
//
// The search reads the environment and the file system only through PowerShellSearch, so
// tests can describe any machine without changing the process's own environment.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarn::powershell {

struct PowerShellSearch {
    // An environment variable's value as UTF-8, or nothing when unset.
    std::function<std::optional<std::string>(char const* name)> variable;
    // Whether a found file may be run (a regular file; on POSIX also executable).
    std::function<bool(std::filesystem::path const&)> is_program;
    // Separates PATH entries: ';' on Windows, ':' elsewhere.
    char path_separator = ';';
    // Names searched on PATH after "powershell.exe" and "pwsh.exe": {"pwsh"} on POSIX.
    std::vector<std::string> extra_names;
    // Where a PATH entry starting with "~" counts from when USERPROFILE is unset (HOME on
    // POSIX, nothing on Windows).
    std::optional<std::string> profile_fallback_variable;
};

// This machine: the process environment and file system, and the platform's additions.
PowerShellSearch host_powershell_search();

std::filesystem::path locate_powershell(PowerShellSearch const& search);

// locate_powershell(host_powershell_search())
std::filesystem::path locate_powershell();

} // namespace zarn::powershell
