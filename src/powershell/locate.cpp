/*
 * Finds the PowerShell program through the callbacks of a PowerShellSearch. It tries the System32
 * home under SystemRoot, then under windir, then each name across the whole PATH in turn, and
 * otherwise returns the bare name. PATH entries are split at the search's separator, and an entry
 * starting with "~" is expanded from the profile folder.
 */
#include "powershell/locate.h"

#include "platform/path_text.h"

#include <string_view>

namespace zarn::powershell {

namespace {

namespace fs = std::filesystem;

// USERPROFILE wins over the fallback variable on every platform; with neither set there is no
// profile.
std::optional<fs::path> profile_folder(PowerShellSearch const& search)
{
    if (auto profile = search.variable("USERPROFILE"))
        return platform::path_from_text(*profile);
    if (search.profile_fallback_variable) {
        if (auto profile = search.variable(search.profile_fallback_variable->c_str()))
            return platform::path_from_text(*profile);
    }
    return std::nullopt;
}

std::optional<fs::path> search_path(PowerShellSearch const& search, std::string_view name)
{
    auto path_list = search.variable("PATH");
    if (!path_list)
        return std::nullopt;
    std::string_view rest = *path_list;
    while (true) {
        // With no separator left, find gives npos and substr takes the rest, so "a;;b" yields "a",
        // "", "b" and the empty middle entry is skipped.
        std::size_t end = rest.find(search.path_separator);
        std::string_view entry = rest.substr(0, end);
        if (!entry.empty()) {
            fs::path folder;
            if (entry.front() == '~') {
                // "~" and "~/bin" count from the profile folder; without one the entry is skipped.
                if (auto profile = profile_folder(search)) {
                    std::string_view below = entry.substr(1);
                    // Leading separators are stripped so that "~/tools" joins as profile/"tools";
                    // joining "/tools" would replace the profile folder.
                    while (!below.empty() && (below.front() == '/' || below.front() == '\\'))
                        below.remove_prefix(1);
                    folder = below.empty() ? *profile : *profile / platform::path_from_text(below);
                }
            } else {
                folder = platform::path_from_text(entry);
            }
            // Empty only for a "~" entry without a profile folder.
            if (!folder.empty()) {
                fs::path candidate = folder / platform::path_from_text(name);
                if (search.is_program(candidate))
                    return candidate;
            }
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

} // namespace

fs::path locate_powershell(PowerShellSearch const& search)
{
    // windir is tried when SystemRoot is unset or its System32 has no powershell.exe.
    for (char const* variable : {"SystemRoot", "windir"}) {
        if (auto root = search.variable(variable)) {
            fs::path candidate =
                platform::path_from_text(*root) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
            if (search.is_program(candidate))
                return candidate;
        }
    }
    std::vector<std::string> names = {"powershell.exe", "pwsh.exe"};
    names.insert(names.end(), search.extra_names.begin(), search.extra_names.end());
    // Names form the outer loop, so each name is searched across all of PATH before the next:
    // powershell.exe in the last entry beats pwsh.exe in the first.
    for (auto const& name : names) {
        if (auto found = search_path(search, name))
            return *found;
    }
    return "powershell.exe";
}

fs::path locate_powershell() { return locate_powershell(host_powershell_search()); }

} // namespace zarn::powershell
