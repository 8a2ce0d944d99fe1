/*
 * Checks home resolution through the real environment and through resolve_home directly. Each row
 * sets ZARN_HOME, XDG_DATA_HOME and HOME through ScopedEnv objects scoped to the loop body.
 */
#include "paths/home.h"

#include "testing/fixtures.h"

#include <gtest/gtest.h>

namespace zarn::paths {
namespace {

using testing::ScopedEnv;
namespace fs = std::filesystem;

TEST(ZarnHome, ResolvesFromZarnHomeThenTheUserFolders)
{
    struct Case {
        char const* name;
        std::optional<std::string> zarn_home;
        std::optional<std::string> xdg_data_home;
        std::optional<std::string> home;
        fs::path expected;
    };
    // Blank, empty or non-Unicode ZARN_HOME falls through to the XDG data folder. When
    // XDG_DATA_HOME is unset or relative, the expected result is HOME plus .local/share plus zarn,
    // which comes from the local data branch and not the profile branch.
    Case const cases[] = {
        {"ZARN_HOME as set, spaces kept", " /opt/zarn home ", "/xdg", "/home/li", " /opt/zarn home "},
        {"relative ZARN_HOME as set", "zarn-here", "/xdg", "/home/li", "zarn-here"},
        {"three spaces", "   ", "/xdg", "/home/li", "/xdg/zarn"},
        {"empty", "", "/xdg", "/home/li", "/xdg/zarn"},
        {"tabs and line feeds", "\t\r\n", "/xdg", "/home/li", "/xdg/zarn"},
        {"ideographic space", "\xE3\x80\x80", "/xdg", "/home/li", "/xdg/zarn"},
        {"not Unicode", "/opt/\xFF", "/xdg", "/home/li", "/xdg/zarn"},
        {"unset", std::nullopt, "/xdg", "/home/li", "/xdg/zarn"},
        {"no XDG data folder", std::nullopt, std::nullopt, "/home/li", "/home/li/.local/share/zarn"},
        {"relative XDG data folder ignored", std::nullopt, "xdg", "/home/li", "/home/li/.local/share/zarn"},
    };
    for (auto const& c : cases) {
        ScopedEnv variable("ZARN_HOME", c.zarn_home);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        ScopedEnv home("HOME", c.home);
        // native() compares exact text, so the kept spaces in the first row are checked as
        // written.
        EXPECT_EQ(zarn_home().native(), c.expected.native()) << c.name;
    }
}

TEST(ZarnHome, FallsBackToTheProfileThenToARelativeFolder)
{
    // A blank variable is ignored here too; with no local data folder the profile gets .zarn, and
    // with nothing given the result is relative.
    EXPECT_EQ(resolve_home("  ", std::nullopt, fs::path("/home/li")), fs::path("/home/li/.zarn"));
    EXPECT_EQ(resolve_home(std::nullopt, std::nullopt, std::nullopt), fs::path(".zarn"));
    // The local data folder wins when both folders are given.
    EXPECT_EQ(resolve_home(std::nullopt, fs::path("/data"), fs::path("/home/li")), fs::path("/data/zarn"));
}

TEST(ZarnHome, SubPathsHangOffTheHomeResolvedAtEachCall)
{
    ScopedEnv variable("ZARN_HOME", "/z");
    struct Case {
        fs::path actual;
        char const* expected;
    };
    Case const cases[] = {
        {log_dir(), "/z/logs"},
        {log_file(), "/z/logs/bootstrap-installer.log"},
        {script_cache_dir(), "/z/bootstrap-cache"},
        {script_path(ScriptKind::Ps1), "/z/bootstrap-cache/install-bundled-v1.ps1"},
        {script_path(ScriptKind::Sh), "/z/bootstrap-cache/install-bundled-v1.sh"},
        {install_root(), "/z/zarn-agent"},
        {update_marker(), "/z/.zarn-update-in-progress"},
        {installer_copy(), "/z/zarn-setup.exe"},
        {installer_temporary_copy(), "/z/zarn-setup.zarn-new"},
        {installer_previous_copy(), "/z/zarn-setup.zarn-old"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.actual.native(), c.expected);

    // Setting ZARN_HOME again proves nothing is cached. The trailing slash does not double,
    // because appending to a path that ends in a separator adds none.
    ScopedEnv moved("ZARN_HOME", "/elsewhere/");
    EXPECT_EQ(log_file().native(), "/elsewhere/logs/bootstrap-installer.log");
}

} // namespace
} // namespace zarn::paths
