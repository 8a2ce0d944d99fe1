/*
 * Tests the desktop launcher on a POSIX system, using a shell script named Zarn.exe that records
 * how it was started: program path, argument count, working directory, parent, session and
 * standard descriptors. The script writes its report to a temporary file and then renames it, so
 * wait_for_start only ever reads a complete report. The tests cover candidate order, detachment,
 * the 150 ms settling wait, the two launch errors, and the command's argument checks.
 */
#include "bootstrap/desktop_launcher.h"

#include "testing/await.h"
#include "testing/fake_shell.h"
#include "testing/fixtures.h"
#include "testing/memory_log.h"
#include "testing/run_events.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

namespace zarn::bootstrap {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::MemoryLog;
using testing::TempFolder;
using testing::wait_until;
using ::testing::Contains;

template<typename T>
T run(asio::awaitable<T> work)
{
    // Gives each test the short form run(launch_zarn_desktop(...)) for driving an awaitable to its
    // result.
    return testing::run_here(std::move(work));
}

class DesktopLauncher : public ::testing::Test {
protected:
    // A stand-in desktop program that writes down how it was started.
    fs::path desktop_at(std::string const& variant)
    {
        // The variant names one of the two candidate folders under install_root().
        fs::path const exe = m_root / "zarn-agent" / "apps" / "desktop" / "release" / variant / "Zarn.exe";
        fs::create_directories(exe.parent_path());
        // The descriptors are read before the report's own redirection.
        testing::write_file(exe, "#!/bin/sh\n"
                                 "stdin=$(readlink /proc/$$/fd/0)\n"
                                 "stdout=$(readlink /proc/$$/fd/1)\n"
                                 "stderr=$(readlink /proc/$$/fd/2)\n"
                                 "{\n"
                                 "  echo \"program=$0\"\n"
                                 "  echo \"args=$#\"\n"
                                 "  echo \"cwd=$(pwd)\"\n"
                                 "  echo \"ppid=$PPID\"\n"
                                 "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"\n"
                                 "  echo \"stdin=$stdin\"\n"
                                 "  echo \"stdout=$stdout\"\n"
                                 "  echo \"stderr=$stderr\"\n"
                                 "} > '" + (m_root / "started.tmp").string() + "'\n"
                                 "mv '" + (m_root / "started.tmp").string() + "' '" + started().string() + "'\n");
        // owner_all includes the execute bit; without it, starting the script would fail.
        fs::permissions(exe, fs::perms::owner_all);
        return exe;
    }

    fs::path started() const { return m_root / "started.txt"; }
    fs::path install_root() const { return m_root / "zarn-agent"; }

    // Each report line is key=value; the value is everything after the first '='.
    std::map<std::string, std::string> wait_for_start()
    {
        // If the program never starts, the failure is recorded and the test carries on with
        // whatever facts can be read.
        EXPECT_TRUE(wait_until([&] { return fs::exists(started()); })) << "the desktop program did not start";
        std::map<std::string, std::string> facts;
        for (auto const& line : testing::read_lines(started()))
            facts[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        return facts;
    }

    TempFolder m_root;
    MemoryLog m_log;
};

TEST_F(DesktopLauncher, StartsTheFirstPresentCandidateDetachedInItsFolder)
{
    struct Case {
        std::vector<std::string> present;
        std::string started;
    };
    // Both present, so win-unpacked wins; only the arm64 folder present, so it is started.
    Case const cases[] = {
        {{"win-unpacked", "win-arm64-unpacked"}, "win-unpacked"},
        {{"win-arm64-unpacked"}, "win-arm64-unpacked"},
    };
    for (auto const& c : cases) {
        // Each case starts from an empty install root and no report, so a report left by the
        // previous case cannot pass.
        fs::remove_all(install_root());
        fs::remove(started());
        for (auto const& variant : c.present)
            desktop_at(variant);
        fs::path const expected = install_root() / "apps" / "desktop" / "release" / c.started / "Zarn.exe";

        auto const launched = run(launch_zarn_desktop(install_root()));
        ASSERT_TRUE(launched.ok()) << launched.error().alternate();
        auto facts = wait_for_start();
        EXPECT_EQ(facts["program"], expected.string());
        // The launcher passes no arguments.
        EXPECT_EQ(facts["args"], "0");
        EXPECT_EQ(facts["cwd"], expected.parent_path().string());
        // Not the installer's child, not in its session, and nothing of its console.
        EXPECT_NE(facts["ppid"], std::to_string(::getpid()));
        EXPECT_NE(facts["sid"], std::to_string(::getsid(0)));
        // All three standard streams are /dev/null, so the program neither reads from nor writes
        // to the installer's console.
        EXPECT_EQ(facts["stdin"], "/dev/null");
        EXPECT_EQ(facts["stdout"], "/dev/null");
        EXPECT_EQ(facts["stderr"], "/dev/null");
        // The record carries level INFO, the bootstrap target, and the quoted executable path.
        EXPECT_THAT(m_log.lines(), Contains(" INFO zarn_bootstrap_lib::bootstrap: launching Zarn desktop exe_path=\"" +
                                            expected.string() + "\""));
    }
}

TEST_F(DesktopLauncher, SucceedsOnlyAfterItsSettlingWait)
{
    desktop_at("win-unpacked");
    auto const before = std::chrono::steady_clock::now();
    auto const launched = run(launch_zarn_desktop(install_root()));
    auto const waited = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(launched.ok());
    // Only a lower bound is checked: the settling timer guarantees at least 150 ms.
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    (void)wait_for_start();
}

TEST_F(DesktopLauncher, ReportsAMissingDesktopAndOneThatCannotStart)
{
    std::string const release = (install_root() / "apps" / "desktop" / "release").string();
    // No candidate was created, so the search fails before any start is attempted.
    auto const missing = run(launch_zarn_desktop(install_root()));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().alternate(),
              "Couldn't find a built Zarn desktop at " + release +
                  ". The desktop build step may have been skipped or failed. Run `zarn desktop` from a terminal to "
                  "build and launch it.");

    // A folder in the first place is chosen, and starting it fails naming it.
    fs::path const folder = install_root() / "apps" / "desktop" / "release" / "win-unpacked" / "Zarn.exe";
    fs::create_directories(folder);
    // The second candidate is a working script, but it is never tried because the folder in the
    // first place already counts as found.
    desktop_at("win-arm64-unpacked");
    auto const refused = run(launch_zarn_desktop(install_root()));
    ASSERT_FALSE(refused.ok());
    // Starting a folder fails, and the operating system's reason follows the path.
    EXPECT_EQ(refused.error().alternate(), "failed to launch " + folder.string() + ": Permission denied");
    // Confirms that the second candidate never ran.
    EXPECT_FALSE(fs::exists(started()));
}

TEST_F(DesktopLauncher, CommandReadsInstallRootAsTheShellRequires)
{
    testing::FakeShell shell;
    register_desktop_command(shell);
    // The fake shell keeps registered async commands in a map, so the test can call the command
    // directly.
    auto& command = shell.async_commands.at("launch_zarn_desktop");

    struct Case {
        nlohmann::ordered_json args;
        std::string error;
    };
    // The cases are an empty object, a number instead of a string, and the key spelled in
    // snake_case, which the command does not accept.
    Case const cases[] = {
        {nlohmann::ordered_json::object(),
         R"(invalid arguments for command launch_zarn_desktop: missing argument "installRoot")"},
        {{{"installRoot", 7}},
         R"(invalid arguments for command launch_zarn_desktop: "installRoot" must be a string, got number)"},
        {{{"install_root", install_root().string()}},
         R"(invalid arguments for command launch_zarn_desktop: missing argument "installRoot")"},
    };
    for (auto const& c : cases) {
        auto const reply = run(command(c.args));
        ASSERT_FALSE(reply.ok()) << c.args.dump();
        EXPECT_EQ(reply.error().alternate(), c.error);
    }

    desktop_at("win-unpacked");
    auto const reply = run(command({{"installRoot", install_root().string()}}));
    ASSERT_TRUE(reply.ok()) << reply.error().alternate();
    // A successful launch replies with JSON null.
    EXPECT_EQ(reply.value(), nullptr);
    (void)wait_for_start();
}

} // namespace
} // namespace zarn::bootstrap
