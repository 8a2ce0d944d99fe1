/*
 * Runs set_up end to end against a temporary home folder named by ZARN_HOME, with
 * ZARN_BOOTSTRAP_LOG unset unless a case sets it. Each test writes records and calls flush so the
 * writer thread has put them in the file, then reads the file back. TearDown installs null, so a
 * Logger from one test never writes into the next test's folder.
 */
#include "log/log.h"

#include "log/logger.h"
#include "testing/fixtures.h"

#include <gtest/gtest.h>

namespace zarn::log {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

// Generous for slow machines; flush returns as soon as the queue drains, so passing runs never
// wait this long.
constexpr auto kWait = std::chrono::seconds(30);

// Strips the timestamp and the following space, which differ from run to run.
std::vector<std::string> records(std::filesystem::path const& file)
{
    std::vector<std::string> lines;
    for (auto const& line : testing::read_lines(file))
        lines.push_back(line.size() > 28 ? line.substr(28) : line);
    return lines;
}

class LogSetUp : public ::testing::Test {
protected:
    void TearDown() override { install(nullptr); }
    TempFolder m_home;
    // Members are built in declaration order, so m_home exists before its path is read here.
    ScopedEnv m_home_variable {"ZARN_HOME", m_home.path().string()};
    ScopedEnv m_filter_variable {"ZARN_BOOTSTRAP_LOG", std::nullopt};
    std::filesystem::path m_file = m_home / "logs" / "bootstrap-installer.log";
};

TEST_F(LogSetUp, SecondSetUpAppendsToTheSameFile)
{
    std::filesystem::create_directories(m_home / "logs");
    testing::write_file(m_file, "from an earlier installer\n");

    set_up();
    write(Level::Info, "zarn_bootstrap_lib", "first run", {{"n", 1}});
    ASSERT_TRUE(flush(kWait));
    // The second set_up replaces the first Logger and opens the same file for appending. The
    // earlier installer's line survives, and three lines result.
    set_up();
    write(Level::Info, "zarn_bootstrap_lib", "second run", {{"n", 2}});
    ASSERT_TRUE(flush(kWait));

    auto const lines = testing::read_lines(m_file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "from an earlier installer");
    EXPECT_EQ(records(m_file)[1], " INFO zarn_bootstrap_lib: first run n=1");
    EXPECT_EQ(records(m_file)[2], " INFO zarn_bootstrap_lib: second run n=2");
}

TEST_F(LogSetUp, ReadsTheFilterFromTheEnvironment)
{
    struct Case {
        std::optional<std::string> variable;
        std::vector<std::string> expected;
    };
    // Unset behaves like info. A target directive overrides the global level for that target, so
    // with error,zarn_bootstrap_lib::paths=trace only the paths record passes. The noisy case
    // expects the same output as unset.
    Case const cases[] = {
        {std::nullopt, {" WARN zarn_bootstrap_lib: w", " INFO zarn_bootstrap_lib::paths: i"}},
        {"debug", {" WARN zarn_bootstrap_lib: w", " INFO zarn_bootstrap_lib::paths: i", "DEBUG zarn_bootstrap_lib: d"}},
        {"debug,zarn_bootstrap_lib=noisy", {" WARN zarn_bootstrap_lib: w", " INFO zarn_bootstrap_lib::paths: i"}},
        {"error,zarn_bootstrap_lib::paths=trace", {" INFO zarn_bootstrap_lib::paths: i"}},
    };
    for (auto const& c : cases) {
        // Removing the file leaves each case with only its own records.
        std::filesystem::remove(m_file);
        ScopedEnv filter("ZARN_BOOTSTRAP_LOG", c.variable);
        set_up();
        write(Level::Warn, "zarn_bootstrap_lib", "w");
        write(Level::Info, "zarn_bootstrap_lib::paths", "i");
        write(Level::Debug, "zarn_bootstrap_lib", "d");
        write(Level::Trace, "zarn_bootstrap_lib", "t");
        ASSERT_TRUE(flush(kWait));
        EXPECT_EQ(records(m_file), c.expected) << c.variable.value_or("<unset>");
    }
}

TEST_F(LogSetUp, LogFolderThatCannotBeCreatedLeavesTheProcessWithoutALog)
{
    // A regular file stands where the home folder should be, so creating file/logs fails with Not
    // a directory.
    testing::write_file(m_home / "file", "a file where the home folder should be");
    ScopedEnv home("ZARN_HOME", (m_home / "file").string());

    ::testing::internal::CaptureStderr();
    set_up();
    std::string const stderr_text = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(stderr_text,
              "[zarn-setup] could not create log dir \"" + (m_home / "file" / "logs").string() + "\": Not a directory\n");
    // No Logger is installed now: enabled is false even at Error, write discards, and flush
    // returns true at once.
    EXPECT_FALSE(enabled(Level::Error, "zarn_bootstrap_lib"));
    write(Level::Error, "zarn_bootstrap_lib", "goes nowhere");
    EXPECT_TRUE(flush(kWait));
}

} // namespace
} // namespace zarn::log
