/*
 * Drives run_unattended end to end against a fake install script, with ZARN_HOME pointing into a
 * temporary folder and both output streams captured. The tests cover four runs: a readable
 * successful run, a JSON run whose path stage fails, a start refused because the home lock is
 * held, and an interrupt that cancels the first stage.
 */
#include "app/unattended.h"

#include "bootstrap/home_lock.h"
#include "testing/fake_install_script.h"
#include "testing/fixtures.h"
#include "testing/memory_log.h"
#include "testing/run_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace zarn::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeInstallScript;
using testing::MemoryLog;
using testing::ScopedEnv;
using testing::TempFolder;

class Unattended : public ::testing::Test {
protected:
    int install(UnattendedOptions const& options)
    {
        // The fake script's seams replace the production ones, so each stage runs the text the
        // test puts in m_script.stages.
        return run_unattended(options, m_out, m_err, m_script.seams());
    }

    TempFolder m_root;
    fs::path m_home = m_root / "home";
    // Sets ZARN_HOME for the fixture's lifetime; the lock test depends on the run's home being
    // m_home.
    ScopedEnv m_zarn_home {"ZARN_HOME", m_home.string()};
    MemoryLog m_log;
    FakeInstallScript m_script {m_root / "fake"};
    std::ostringstream m_out;
    std::ostringstream m_err;
};

TEST_F(Unattended, ReadableRunPrintsItsStagesAndSucceeds)
{
    UnattendedOptions options;
    // zarn_home is set explicitly, so the completion line names target/zarn-agent rather than a
    // folder under m_home.
    options.args.zarn_home = (m_root / "target").string();
    EXPECT_EQ(install(options), 0);
    // Durations differ from run to run; the text is compared without them.
    std::string const printed = std::regex_replace(m_out.str(), std::regex(R"( \([0-9]+ ms\))"), "");
    // There are five stages. Each prints a start line and a success line, numbered against the
    // manifest's count of 5.
    EXPECT_EQ(printed, "[1/5] windows-bundle-download: Downloading verified offline bundle ...\n"
                           "[1/5] windows-bundle-download: succeeded\n"
                           "[2/5] windows-bundle-install: Installing verified offline runtime ...\n"
                           "[2/5] windows-bundle-install: succeeded\n"
                           "[3/5] path: Adding Zarn to PATH ...\n"
                           "[3/5] path: succeeded\n"
                           "[4/5] config-templates: Writing configuration templates ...\n"
                           "[4/5] config-templates: succeeded\n"
                           "[5/5] bootstrap-marker: Marking install complete ...\n"
                           "[5/5] bootstrap-marker: succeeded\n"
                           "Installation complete: " + (m_root / "target" / "zarn-agent").string() + "\n");
    // A successful readable run writes nothing to the error stream.
    EXPECT_EQ(m_err.str(), "");
}

TEST_F(Unattended, JsonRunPrintsEveryEventAndFailsWithStatusOne)
{
    // This stage writes to stderr and exits 1 without a result frame; the runner turns that into
    // the error text checked below.
    m_script.stages["path"] = "echo 'PATH is full' >&2\nexit 1\n";
    UnattendedOptions options;
    options.format = shell::ConsoleFormat::Json;
    EXPECT_EQ(install(options), 1);

    std::vector<nlohmann::ordered_json> events;
    std::istringstream lines(m_out.str());
    // In JSON format, each output line holds exactly one event object.
    for (std::string line; std::getline(lines, line);)
        events.push_back(nlohmann::ordered_json::parse(line));
    auto const milestones = testing::describe_milestones(events);
    ASSERT_GE(milestones.size(), 3u);
    std::string const error = "install.ps1 -Stage path produced no JSON result frame (exit=Some(1))";
    // The run ends with three milestones: the stage failure, the run failure, then cancellation
    // being switched off.
    EXPECT_EQ(std::vector<std::string>(milestones.end() - 3, milestones.end()),
              (std::vector<std::string> {"stage path failed: " + error, "failed path: " + error, "cancellation off"}));
    // The fourth event from the end is the script's stderr line, forwarded as a log event before
    // the failure milestones.
    EXPECT_THAT(testing::describe_event(events.at(events.size() - 4)), "log path stderr: PATH is full");
    // In JSON mode even a failed run leaves the error stream empty; the failure is carried in the
    // event stream.
    EXPECT_EQ(m_err.str(), "");
}

TEST_F(Unattended, StartRefusedWhileAnotherInstallerHoldsTheHomeFolder)
{
    fs::create_directories(m_home / "bootstrap-cache");
    // Holding the home lock the way a second installer would makes preparation refuse before any
    // event is sent.
    auto other = platform::FileLock::try_lock(bootstrap::home_lock_path(m_home));
    ASSERT_TRUE(other.ok() && other.value());
    // Default options mean the readable format and default start arguments.
    EXPECT_EQ(install({}), 1);
    EXPECT_EQ(m_out.str(), "");
    EXPECT_EQ(m_err.str(), "Installation could not start: Bootstrap is already running\n");
}

TEST_F(Unattended, InterruptCancelsTheRunWhereCancellingIsAllowed)
{
    fs::path const waiting = m_root / "waiting";
    // The stage marks that it has started, then sleeps long enough that only cancellation can end
    // it in time.
    m_script.stages["windows-bundle-download"] = "touch '" + waiting.string() + "'\nsleep 60\n";
    int status = -1;
    // The install runs on its own thread, so the test can send the signal while that thread blocks
    // in io.run().
    std::thread run([&] { status = install({}); });
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(waiting); }));
    ::kill(::getpid(), SIGINT);
    run.join();

    EXPECT_EQ(status, 1);
    // The cancel note comes from the interrupt handler and therefore precedes the run's failure
    // line.
    EXPECT_EQ(m_err.str(), "cancelling the install ...\n"
                           "Installation failed at windows-bundle-download: cancelled by user\n");
}

} // namespace
} // namespace zarn::app
