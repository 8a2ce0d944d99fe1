/*
 * Tests script placement and materialization against a temporary home folder that each test sets
 * through ZARN_HOME. The fixture's members are built in declaration order: the temporary root, the
 * home path, the environment override and then the script path, so m_script already sees the
 * override. The tests check the cache path, the carried text, writes that skip or replace a file,
 * the message and cause of each failing step, and the refusal of the uncarried edition.
 * without_root lets the permission test give the same answer when the suite runs as root.
 */
#include "install_script/materialize.h"

#include "install_script/carried_script.h"
#include "testing/fixtures.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace zarn::install_script {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_file;

// Runs the check without root's power to write anywhere: as the unprivileged "nobody" user
// in a child process when the tests run as root, directly otherwise. Returns what check says.
std::string without_root(std::function<std::string()> const& check)
{
    // Root ignores folder permissions, so the read-only check would see a successful write. Any
    // other user runs the check directly in this process.
    if (::geteuid() != 0)
        return check();
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    // The child changes its group before its user, because after setuid it could no longer change
    // the group. It sends its answer through the pipe, and _exit skips the test framework's exit
    // handlers in the child.
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string answer = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? check() : "setuid failed";
        (void)!::write(fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[512];
    // Reads until end of file, which comes when the child exits. This works only because the
    // parent closed its own write end above.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return answer;
}

class Materialize : public ::testing::Test {
protected:
    TempFolder m_root;
    fs::path m_home = m_root / "home";
    ScopedEnv m_env{"ZARN_HOME", m_home.string()};
    fs::path m_script = script_cache_path(ScriptKind::Ps1);
};

TEST_F(Materialize, places_the_script_in_the_cache_of_the_home_folder_resolved_now)
{
    EXPECT_EQ(m_script, m_home / "bootstrap-cache" / "install-bundled-v1.ps1");
    ScopedEnv other("ZARN_HOME", (m_root / "other").string());
    EXPECT_EQ(script_cache_path(ScriptKind::Ps1), m_root / "other" / "bootstrap-cache" / "install-bundled-v1.ps1");
}

TEST_F(Materialize, carries_the_joined_build_output_unchanged)
{
    EXPECT_EQ(carried_ps1_text(), read_file(ZARN_INSTALL_SCRIPT_PATH));
    EXPECT_EQ(carried_text(ScriptKind::Ps1), carried_ps1_text());
}

TEST_F(Materialize, writes_a_fresh_home_folder_and_leaves_no_temporary_file)
{
    auto written = materialize_script(ScriptKind::Ps1, m_script);
    ASSERT_TRUE(written.ok()) << written.error().alternate();
    EXPECT_EQ(read_file(m_script), carried_ps1_text());
    EXPECT_FALSE(fs::exists(m_script.parent_path() / "install-bundled-v1.tmp"));
}

TEST_F(Materialize, leaves_an_identical_file_untouched)
{
    ASSERT_TRUE(materialize_script(ScriptKind::Ps1, m_script).ok());
    // A time one day in the past means an unchanged time after the second call shows the file was
    // not rewritten. A rewrite within the clock's resolution could not be told apart from no
    // rewrite.
    auto const old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(m_script, old_time);
    ASSERT_TRUE(materialize_script(ScriptKind::Ps1, m_script).ok());
    EXPECT_EQ(fs::last_write_time(m_script), old_time);
}

TEST_F(Materialize, replaces_an_edited_file_and_overwrites_a_leftover_temporary_file)
{
    struct Case {
        char const* what;
        std::string content;
    };
    for (auto const& c : {Case{"edited by hand", std::string(carried_ps1_text()) + "# edited\n"},
                          Case{"truncated", std::string(carried_ps1_text().substr(0, carried_ps1_text().size() / 2))},
                          Case{"emptied", ""}}) {
        fs::create_directories(m_script.parent_path());
        write_file(m_script, c.content);
        // The stale temporary file checks that write_file truncates it and that the rename leaves
        // none behind.
        write_file(m_script.parent_path() / "install-bundled-v1.tmp", "left over from an interrupted write");
        auto written = materialize_script(ScriptKind::Ps1, m_script);
        ASSERT_TRUE(written.ok()) << c.what << ": " << written.error().alternate();
        EXPECT_EQ(read_file(m_script), carried_ps1_text()) << c.what;
        EXPECT_FALSE(fs::exists(m_script.parent_path() / "install-bundled-v1.tmp")) << c.what;
    }
}

TEST_F(Materialize, names_the_failing_step_with_the_system_error_as_cause)
{
    // A file where the home folder should be: the cache folder cannot be created.
    write_file(m_home, "not a folder");
    auto created = materialize_script(ScriptKind::Ps1, m_script);
    ASSERT_FALSE(created.ok());
    // The message holds only the step and the path; the operating system's text is the single
    // cause.
    EXPECT_EQ(created.error().message(), "creating " + (m_home / "bootstrap-cache").string());
    EXPECT_EQ(created.error().causes().size(), 1u);
    fs::remove(m_home);

    // A folder in the script's place cannot be read, and is not deleted.
    fs::create_directories(m_script / "inner");
    auto replaced = materialize_script(ScriptKind::Ps1, m_script);
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().message(), "replacing " + m_script.string());
    EXPECT_TRUE(fs::is_directory(m_script / "inner"));
    fs::remove_all(m_script);
}

TEST_F(Materialize, reports_the_temporary_path_when_the_cache_folder_is_read_only)
{
    fs::create_directories(m_script.parent_path());
    // The root and the home folder are opened so the unprivileged user can reach the cache folder.
    // The cache folder loses its write bit, so the temporary file cannot be created in it.
    fs::permissions(m_root.path(), fs::perms::all);
    fs::permissions(m_home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(m_script.parent_path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read
                                                | fs::perms::group_exec | fs::perms::others_read
                                                | fs::perms::others_exec);
    std::string outcome = without_root([&] {
        auto written = materialize_script(ScriptKind::Ps1, m_script);
        return written.ok() ? std::string("written") : written.error().alternate();
    });
    // Write permission is given back so the temporary folder can be removed afterwards.
    fs::permissions(m_script.parent_path(), fs::perms::owner_all);
    EXPECT_EQ(outcome, "writing " + (m_script.parent_path() / "install-bundled-v1.tmp").string()
                           + ": Permission denied");
    EXPECT_FALSE(fs::exists(m_script));
}

TEST_F(Materialize, refuses_the_edition_it_does_not_carry_without_touching_the_disk)
{
    auto path = script_cache_path(ScriptKind::Sh);
    auto written = materialize_script(ScriptKind::Sh, path);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().alternate(), "the install.sh edition is not carried by this host");
    // No home folder on disk shows that no folder was created for the refused edition.
    EXPECT_FALSE(fs::exists(m_home));
}

} // namespace
} // namespace zarn::install_script
