/*
 * Runs the start-up steps against a fake shell, with ZARN_HOME pointing at a temporary folder and
 * ZARN_BOOTSTRAP_LOG unset, then reads the log file back. It checks that the start-up record is
 * the only host record, that the setup step shows the main window or logs why not without changing
 * the exit status, that a shell that cannot run gives a nonzero status and a message, and that an
 * uncreatable log folder neither stops start-up nor changes get_log_path.
 */
#include "app/startup.h"

#include "log/logger.h"
#include "testing/fake_shell.h"
#include "testing/fixtures.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <gmock/gmock.h>

namespace zarn::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::FakeWindow;
using testing::ScopedEnv;
using testing::TempFolder;

class StartUp : public ::testing::Test {
protected:
    // Installing no logger after each test means the next test starts without this one's logger.
    void TearDown() override { log::install(nullptr); }

    // The log's records without their timestamps.
    std::vector<std::string> records()
    {
        // Flushes first so queued records reach the file. substr(28) drops the 27-character
        // timestamp and one space, leaving the level padded to five characters, such as " INFO" or
        // "ERROR".
        EXPECT_TRUE(log::flush(std::chrono::seconds(30)));
        std::vector<std::string> lines;
        for (auto const& line : testing::read_lines(m_home / "logs" / "bootstrap-installer.log"))
            lines.push_back(line.substr(28));
        return lines;
    }

    TempFolder m_home;
    ScopedEnv m_home_variable {"ZARN_HOME", m_home.path().string()};
    ScopedEnv m_filter_variable {"ZARN_BOOTSTRAP_LOG", std::nullopt};
    boost::asio::io_context m_io;
};

TEST_F(StartUp, FirstHostRecordIsTheStartUpLine)
{
    struct Case {
        std::vector<std::string> args;
        char const* line;
    };
    Case const cases[] = {
        {{}, "Zarn installer starting mode=Install force_setup=false"},
        {{"--reinstall", "--update"}, "Zarn installer starting mode=Update force_setup=true"},
        {{"--repair", "--Update", "--update=yes"}, "Zarn installer starting mode=Install force_setup=true"},
    };
    for (auto const& c : cases) {
        // Each case starts from an empty log folder, so only that case's records are read.
        fs::remove_all(m_home / "logs");
        LaunchArgs const launch = start_up(c.args);
        FakeShell shell;
        // Running the shell adds no record, so the start-up line is the only one in the file.
        EXPECT_EQ(run_shell(shell, std::make_shared<AppState>(launch.mode, m_io.get_executor())), 0);

        ASSERT_THAT(records(), ::testing::ElementsAre(std::string(" INFO zarn_bootstrap_lib: ") + c.line));
        EXPECT_THAT(testing::read_lines(m_home / "logs" / "bootstrap-installer.log")[0],
                    ::testing::MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z  INFO .*)"));
    }
}

TEST_F(StartUp, SetupStepShowsTheMainWindowOrLogsWhyNot)
{
    struct Case {
        char const* name;
        std::optional<FakeWindow> window;
        std::vector<std::string> records;
        bool shown;
    };
    Case const cases[] = {
        {"window shown", FakeWindow(), {}, true},
        {"no main window", std::nullopt,
         {"ERROR zarn_bootstrap_lib: main installer window not found; installer UI will not appear"}, false},
        {"show fails", FakeWindow(Error("webview gone").context("showing window")),
         {"ERROR zarn_bootstrap_lib: failed to show main installer window err=Error { message: \"showing window\", "
          "causes: [\"webview gone\"] }"},
         false},
    };
    for (auto const& c : cases) {
        fs::remove_all(m_home / "logs");
        // This test does not call start_up, so it sets up the log itself to capture the setup
        // step's records.
        log::set_up();
        FakeShell shell;
        shell.window = c.window;
        // The process goes on either way and ends with the loop's status.
        shell.exit_status = 7;
        EXPECT_EQ(run_shell(shell, std::make_shared<AppState>(RunMode::Install, m_io.get_executor())), 7) << c.name;
        EXPECT_EQ(records(), c.records) << c.name;
        EXPECT_EQ(shell.window && shell.window->shown, c.shown) << c.name;
    }
}

TEST_F(StartUp, ShellThatCannotRunEndsTheProcessWithAMessage)
{
    FakeShell shell;
    shell.run_error = Error("no system webview").context("creating the installer window");

    ::testing::internal::CaptureStderr();
    int const status = run_shell(shell, std::make_shared<AppState>(RunMode::Install, m_io.get_executor()));
    std::string const stderr_text = ::testing::internal::GetCapturedStderr();

    EXPECT_NE(status, 0);
    // The message uses the error's alternate form: the context, a colon, then the cause.
    EXPECT_EQ(stderr_text, "error while running Zarn Setup: creating the installer window: no system webview\n");
}

TEST_F(StartUp, LogFolderThatCannotBeCreatedDoesNotStopStartUp)
{
    // A plain file where a folder is needed makes creating the log folder under it fail.
    testing::write_file(m_home / "file", "");
    fs::path const home = m_home / "file" / "home";
    ScopedEnv variable("ZARN_HOME", home.string());

    ::testing::internal::CaptureStderr();
    LaunchArgs const launch = start_up({});
    std::string const stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(stderr_text, ::testing::StartsWith("[zarn-setup] could not create log dir \"" + home.string()));

    FakeShell shell;
    std::optional<shell::CommandReply> log_path;
    // get_log_path is called while the shell runs and still answers the path under the uncreatable
    // home, since it never looks at the disk.
    shell.during_run = [&](FakeShell& running) { log_path = running.call("get_log_path"); };
    EXPECT_EQ(run_shell(shell, std::make_shared<AppState>(launch.mode, m_io.get_executor())), 0);
    // The window is still shown, so the log failure went only to standard error.
    EXPECT_TRUE(shell.window->shown);
    ASSERT_TRUE(log_path && log_path->ok());
    EXPECT_EQ(log_path->value(), (home / "logs" / "bootstrap-installer.log").string());
}

} // namespace
} // namespace zarn::app
