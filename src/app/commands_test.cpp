/*
 * Drives the command table through a fake shell. It checks which names are registered as quick and
 * as asynchronous commands, what get_mode answers, how the home and log paths follow ZARN_HOME and
 * XDG_DATA_HOME, and that open_log_dir passes the opener's error through without creating the
 * folder or writing a log record. The fixture registers the table on a fresh fake shell with an
 * Update-mode state before each test.
 */
#include "app/commands.h"

#include "log/logger.h"
#include "testing/fake_shell.h"
#include "testing/fixtures.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace zarn::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::ScopedEnv;
using testing::TempFolder;

class Commands : public ::testing::Test {
protected:
    void SetUp() override { register_commands(m_shell, m_state); }

    boost::asio::io_context m_io;
    std::shared_ptr<AppState> m_state = std::make_shared<AppState>(RunMode::Update, m_io.get_executor());
    FakeShell m_shell;
};

TEST_F(Commands, TableHoldsTheQuickAndTheInstallCommands)
{
    std::vector<std::string> names;
    for (auto const& [name, handler] : m_shell.commands)
        names.push_back(name);
    // The list is compared in full, so adding or dropping a quick command fails here.
    EXPECT_EQ(names, (std::vector<std::string> {"get_log_path", "get_mode", "get_zarn_home", "open_log_dir"}));

    std::vector<std::string> async_names;
    for (auto const& [name, handler] : m_shell.async_commands)
        async_names.push_back(name);
    // start_update joins these with the update run.
    EXPECT_EQ(async_names, (std::vector<std::string> {"cancel_bootstrap", "get_bootstrap_status",
                                                      "launch_zarn_desktop", "start_bootstrap"}));
}

TEST_F(Commands, GetModeAnswersTheModeOfTheState)
{
    EXPECT_EQ(m_shell.call("get_mode").value(), "update");
    // A state built on the spot shows that get_mode reads only the state it is handed, not the
    // registered one.
    EXPECT_EQ(get_mode(AppState(RunMode::Install, m_io.get_executor())).value(), "install");
}

TEST_F(Commands, LogPathIsTheHomeFolderPlusLogsAndTheFileName)
{
    struct Case {
        std::optional<std::string> zarn_home;
        std::optional<std::string> xdg_data_home;
        std::string home;
        std::string log_path;
    };
    // A non-blank ZARN_HOME is used verbatim, trailing slash and surrounding spaces kept, with no
    // slash doubled when logs is appended. An all-blank one falls back to XDG_DATA_HOME plus zarn.
    Case const cases[] = {
        {"/srv/zarn", "/xdg", "/srv/zarn", "/srv/zarn/logs/bootstrap-installer.log"},
        {"/srv/zarn/", "/xdg", "/srv/zarn/", "/srv/zarn/logs/bootstrap-installer.log"},
        {" /srv/my zarn ", "/xdg", " /srv/my zarn ", " /srv/my zarn /logs/bootstrap-installer.log"},
        {"   ", "/xdg", "/xdg/zarn", "/xdg/zarn/logs/bootstrap-installer.log"},
        // A folder name that is not UTF-8 reaches the page with U+FFFD in its place.
        {std::nullopt, "/data/\xFF", "/data/\xEF\xBF\xBD/zarn", "/data/\xEF\xBF\xBD/zarn/logs/bootstrap-installer.log"},
    };
    for (auto const& c : cases) {
        ScopedEnv zarn_home("ZARN_HOME", c.zarn_home);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        EXPECT_EQ(m_shell.call("get_zarn_home").value(), c.home);
        EXPECT_EQ(m_shell.call("get_log_path").value(), c.log_path);
    }
}

TEST_F(Commands, OpenLogDirPassesTheOpenersFailureOnAndCreatesNothing)
{
    TempFolder home;
    ScopedEnv zarn_home("ZARN_HOME", home.path().string());
    auto lines = std::make_shared<std::vector<std::string>>();
    struct MemorySink final : log::Sink {
        std::shared_ptr<std::vector<std::string>> lines;
        void write(std::string_view line) override { lines->emplace_back(line); }
    };
    auto sink = std::make_unique<MemorySink>();
    sink->lines = lines;
    // A trace-level logger writing into memory catches any record open_log_dir might write, so the
    // empty list at the end proves it logs nothing.
    log::install(std::make_unique<log::Logger>(*log::Filter::parse("trace"), std::move(sink)));

    std::vector<fs::path> asked;
    // The fake opener records each path it is asked for and fails with a context-wrapped error
    // only when the path is missing. It never creates the path.
    m_shell.opener = [&](fs::path const& path) -> Result<void> {
        asked.push_back(path);
        if (!fs::exists(path))
            return Error("No such file or directory").context("opening " + path.string());
        return {};
    };

    fs::create_directories(home / "logs");
    EXPECT_EQ(m_shell.call("open_log_dir").value(), nullptr);

    // Removing the folder makes the second call fail, and the exists check below shows that
    // open_log_dir did not recreate it.
    fs::remove_all(home / "logs");
    auto const reply = m_shell.call("open_log_dir");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().alternate(), "opening " + (home / "logs").string() + ": No such file or directory");

    EXPECT_EQ(asked, (std::vector<fs::path> {home / "logs", home / "logs"}));
    EXPECT_FALSE(fs::exists(home / "logs"));
    // Flushing first means records still queued in the logger would show up in the lines.
    EXPECT_TRUE(log::flush(std::chrono::seconds(30)));
    EXPECT_TRUE(lines->empty());
    log::install(nullptr);
}

} // namespace
} // namespace zarn::app
