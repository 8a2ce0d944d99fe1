/*
 * Tests, on non-Windows hosts only, the path and URL openers against a fake xdg-open placed first
 * on PATH. Each test works in its own temporary folder, named after the process id and the test,
 * and the fixture restores PATH and removes that folder afterwards. The tests check four things: a
 * missing path fails before the opener runs, a relative path reaches the opener as one absolute
 * argument, the opener's exit statuses come back as readable text, and a missing opener is
 * reported as an error.
 */
#ifndef _WIN32

#include "platform/open_path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace zarn::platform {
namespace {

namespace fs = std::filesystem;

// A fake xdg-open first on PATH: it writes each argument it got on a line of its own to a
// record file and exits with the status the test chose.
class FakeOpener : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("zarn-open-path-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers from an earlier run under the same name are removed first, so they cannot pass
        // for this test's record.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "bin");
        m_record = m_dir / "record";
        m_old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", ((m_dir / "bin").string() + ":" + m_old_path).c_str(), 1);
    }

    void TearDown() override
    {
        ::setenv("PATH", m_old_path.c_str(), 1);
        fs::remove_all(m_dir);
    }

    void install_opener(int status)
    {
        auto script = m_dir / "bin" / "xdg-open";
        // The script's redirect truncates the record on every run, so the record holds only the
        // latest call's arguments. The extra echo goes to standard output, which the opener hands
        // to /dev/null.
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << m_record.string()
                              << "'\necho 'stdout is not the host'\"'\"'s'\nexit " << status << "\n";
        fs::permissions(script, fs::perms::owner_all);
    }

    std::string recorded()
    {
        std::ifstream in(m_record);
        return { std::istreambuf_iterator<char>(in), {} };
    }

    fs::path m_dir;
    fs::path m_record;
    std::string m_old_path;
};

TEST_F(FakeOpener, AMissingPathIsReportedWithoutRunningTheOpener)
{
    install_opener(0);
    auto opened = open_path(m_dir / "no such folder");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().alternate(), "opening " + (m_dir / "no such folder").string() + ": No such file or directory");
    // install_opener never creates the record, so the record exists only if the script actually
    // ran.
    EXPECT_FALSE(fs::exists(m_record));
}

TEST_F(FakeOpener, ThePathIsOneAbsoluteArgumentThatNoShellInterprets)
{
    install_opener(0);
    auto folder = m_dir / "logs; $(touch pwned) `touch pwned` -x";
    fs::create_directories(folder);
    auto const cwd = fs::current_path();
    fs::current_path(m_dir);
    // Running from m_dir makes this relative name resolve to folder; the expected record shows it
    // arriving absolute and in one piece.
    auto opened = open_path(fs::path("logs; $(touch pwned) `touch pwned` -x"));
    fs::current_path(cwd);

    ASSERT_TRUE(opened) << opened.error().alternate();
    EXPECT_EQ(recorded(), folder.string() + "\n");
    EXPECT_FALSE(fs::exists(m_dir / "pwned"));
}

TEST_F(FakeOpener, TheOpenersFailureComesBackAsText)
{
    struct Case {
        int status;
        std::string reason;
    };
    for (auto const& [status, reason] : std::vector<Case> {
             { 3, "no program to open it is installed (xdg-open found none)" },
             { 4, "the program that opens it failed (xdg-open reported the failure)" },
             { 9, "xdg-open exited with status 9" },
         }) {
        install_opener(status);
        auto opened = open_path(m_dir);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().alternate(), "opening " + m_dir.string() + ": " + reason);
    }
    // The fake from the last loop case still exits with 9; a URL's error carries no "opening"
    // prefix.
    auto url = open_url("http://127.0.0.1:1/?token=secret");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().alternate(), "xdg-open exited with status 9");
}

TEST_F(FakeOpener, NoOpenerAtAllIsAnError)
{
    ::setenv("PATH", (m_dir / "bin").c_str(), 1);
    auto opened = open_path(m_dir);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().alternate(), "opening " + m_dir.string() + ": starting xdg-open: No such file or directory");
}

} // namespace
} // namespace zarn::platform

#endif
