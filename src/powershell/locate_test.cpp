/*
 * Checks locate_powershell on machines built from a variable map and files in a temporary folder,
 * and host_powershell_search on the real process environment. The fixture's file() writes empty
 * files that machine()'s is_program accepts, while at() gives the text of any folder under the
 * root, existing or not.
 */
#include "powershell/locate.h"

#include "testing/fixtures.h"

#include <gtest/gtest.h>

#include <map>

namespace zarn::powershell {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

// A machine described by its variables and the files in a temporary folder.
PowerShellSearch machine(std::map<std::string, std::string> variables, char separator = ';',
                         std::vector<std::string> extra_names = {})
{
    PowerShellSearch search;
    // The map is captured by value, so the search stays usable after machine() returns.
    search.variable = [variables](char const* name) -> std::optional<std::string> {
        auto it = variables.find(name);
        if (it == variables.end())
            return std::nullopt;
        return it->second;
    };
    // Only a regular-file check, with no executable bit, so the empty files from file() count as
    // programs.
    search.is_program = [](fs::path const& path) { return fs::is_regular_file(path); };
    search.path_separator = separator;
    search.extra_names = std::move(extra_names);
    return search;
}

class LocatePowerShell : public ::testing::Test {
protected:
    fs::path file(fs::path const& relative)
    {
        fs::path path = m_root / relative;
        fs::create_directories(path.parent_path());
        write_file(path, "");
        return path;
    }
    std::string at(fs::path const& relative) { return (m_root / relative).string(); }

    TempFolder m_root;
};

TEST_F(LocatePowerShell, prefers_windows_powershell_in_system32)
{
    fs::path windows = file("Windows/System32/WindowsPowerShell/v1.0/powershell.exe");
    file("bin/pwsh.exe");
    // pwsh.exe on PATH is never reached because the System32 copy is found first.
    EXPECT_EQ(locate_powershell(machine({{"SystemRoot", at("Windows")}, {"PATH", at("bin")}})), windows);
    // windir stands in when SystemRoot is unset or has no PowerShell.
    EXPECT_EQ(locate_powershell(machine({{"SystemRoot", at("Nowhere")}, {"windir", at("Windows")}})), windows);
}

TEST_F(LocatePowerShell, searches_path_for_powershell_before_pwsh)
{
    fs::path first = file("one/pwsh.exe");
    fs::path second = file("two/powershell.exe");
    // "missing" has nothing, the empty entry is skipped, and "one" has only pwsh.exe, so
    // powershell.exe in the later "two" wins.
    EXPECT_EQ(locate_powershell(machine({{"PATH", at("missing") + ";;" + at("one") + ";" + at("two")}})), second);
    EXPECT_EQ(locate_powershell(machine({{"PATH", at("one")}})), first);
}

TEST_F(LocatePowerShell, counts_a_tilde_entry_from_the_profile_folder)
{
    fs::path found = file("profile/tools/pwsh.exe");
    EXPECT_EQ(locate_powershell(machine({{"USERPROFILE", at("profile")}, {"PATH", "~/tools"}})), found);
    // Without USERPROFILE and with no fallback variable, the "~" entry is skipped and the bare
    // name comes back.
    EXPECT_EQ(locate_powershell(machine({{"PATH", "~/tools"}})), "powershell.exe");
}

TEST_F(LocatePowerShell, adds_the_platforms_names_after_the_windows_ones)
{
    fs::path posix = file("usr/bin/pwsh");
    EXPECT_EQ(locate_powershell(machine({{"PATH", at("usr/bin")}}, ':', {"pwsh"})), posix);
    fs::path windows_name = file("usr/local/bin/pwsh.exe");
    // pwsh.exe in the later entry beats pwsh in the earlier one, because extra names are searched
    // last.
    EXPECT_EQ(locate_powershell(machine({{"PATH", at("usr/bin") + ":" + at("usr/local/bin")}}, ':', {"pwsh"})),
              windows_name);
}

TEST_F(LocatePowerShell, leaves_the_bare_name_to_process_creation_when_nothing_is_found)
{
    EXPECT_EQ(locate_powershell(machine({})), "powershell.exe");
    // SystemRoot names a folder without PowerShell and the PATH folder was never created.
    EXPECT_EQ(locate_powershell(machine({{"PATH", at("empty")}, {"SystemRoot", at("Windows")}})), "powershell.exe");
}

TEST(HostPowerShellSearch, finds_only_executable_files_on_posix)
{
    TempFolder root;
    write_file(root / "pwsh", "#!/bin/sh\n");
    testing::ScopedEnv path("PATH", root.path().string());
    testing::ScopedEnv system_root("SystemRoot", std::nullopt);
    testing::ScopedEnv windir("windir", std::nullopt);
    // Without the execute bit the host search on POSIX rejects the file; with owner_all it is
    // found under the extra name pwsh.
    fs::permissions(root / "pwsh", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(locate_powershell(), "powershell.exe");
    fs::permissions(root / "pwsh", fs::perms::owner_all);
    EXPECT_EQ(locate_powershell(), root / "pwsh");
}

} // namespace
} // namespace zarn::powershell
