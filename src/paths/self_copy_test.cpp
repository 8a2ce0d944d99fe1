/*
 * Exercises copy_installer on a temporary tree. SetUp writes an executable source file holding
 * "new build" under build/ and sends the log to a shared in-memory vector. Each test checks the
 * home folder's listing, the file contents and the exact log lines. log_lines flushes the logger
 * before reading the vector, and TearDown uninstalls the logger.
 */
#include "paths/self_copy.h"

#include "log/logger.h"
#include "paths/home.h"
#include "platform/current_executable.h"
#include "testing/fixtures.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace zarn::paths {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Collects log lines, without their timestamps, for the test to read.
class MemorySink final : public log::Sink {
public:
    explicit MemorySink(std::shared_ptr<std::vector<std::string>> lines) : m_lines(std::move(lines)) {}
    // The first 28 characters are dropped, leaving the level, target and message in the form the
    // tests compare.
    void write(std::string_view line) override { m_lines->emplace_back(line.substr(28)); }

private:
    std::shared_ptr<std::vector<std::string>> m_lines;
};

class SelfCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sink shares m_log with the fixture, so lines written through the logger show up in
        // the test's vector.
        log::install(std::make_unique<log::Logger>(log::Filter(), std::make_unique<MemorySink>(m_log)));
        fs::create_directories(m_source.parent_path());
        write_file(m_source, "new build");
        // owner_all includes the owner's execute bit, which the first test expects to find on the
        // copy.
        fs::permissions(m_source, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    void TearDown() override { log::install(nullptr); }

    std::vector<std::string> log_lines()
    {
        // A flush that times out fails the test instead of letting it compare a partial set of
        // lines.
        EXPECT_TRUE(log::flush(std::chrono::seconds(30)));
        return *m_log;
    }

    std::set<std::string> home_listing() const
    {
        std::set<std::string> names;
        // directory_iterator throws when m_home is missing; every caller runs after a step that
        // creates it.
        for (auto const& entry : fs::directory_iterator(m_home))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Declared first because the following members are built from m_root, and members are
    // initialised in declaration order.
    TempFolder m_root;
    fs::path m_source = m_root / "build" / "zarn-setup";
    fs::path m_home = m_root / "home";
    fs::path m_dest = m_home / "zarn-setup.exe";
    std::shared_ptr<std::vector<std::string>> m_log = std::make_shared<std::vector<std::string>>();
};

TEST_F(SelfCopy, LeavesOnlyTheNewCopyWhateverEarlierAttemptsLeftBehind)
{
    struct Case {
        char const* name;
        std::optional<std::string> existing_copy, stale_new, previous;
    };
    // Each optional is the text placed in zarn-setup.exe, zarn-setup.zarn-new or
    // zarn-setup.zarn-old before the call; an empty one means that file is absent.
    Case const cases[] = {
        {"fresh home folder", {}, {}, {}},
        {"replaces an existing copy", "old build", {}, {}},
        {"deletes a stale zarn-new", {}, "half written", {}},
        {"puts a zarn-old back first, then replaces it", {}, {}, "old build"},
        {"everything at once", "old build", "half written", "older build"},
    };
    for (auto const& c : cases) {
        // Each case starts from scratch, and "fresh home folder" leaves the folder absent so that
        // copy_installer must create it.
        fs::remove_all(m_home);
        if (c.existing_copy || c.stale_new || c.previous)
            fs::create_directories(m_home);
        if (c.existing_copy)
            write_file(m_dest, *c.existing_copy);
        if (c.stale_new)
            write_file(m_home / "zarn-setup.zarn-new", *c.stale_new);
        if (c.previous)
            write_file(m_home / "zarn-setup.zarn-old", *c.previous);
        m_log->clear();

        auto const result = copy_installer(m_source, m_dest);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().alternate();
        // A listing of exactly one name proves that the zarn-new and zarn-old files are gone.
        EXPECT_EQ(home_listing(), std::set<std::string> {"zarn-setup.exe"}) << c.name;
        EXPECT_EQ(read_file(m_dest), "new build") << c.name;
        EXPECT_NE(fs::status(m_dest).permissions() & fs::perms::owner_exec, fs::perms::none) << c.name;
        // Exactly one line is logged, the success message, so the skip path was not taken.
        EXPECT_EQ(log_lines(), std::vector<std::string> {" INFO zarn_bootstrap_lib::paths: copied installer to "
                                                         "ZARN_HOME src=\"" + m_source.string() + "\" dest=\"" +
                                                         m_dest.string() + "\"\n"})
            << c.name;
    }
}

TEST_F(SelfCopy, SkipsWhenTheInstallerAlreadyIsTheCopy)
{
    fs::create_directories(m_home);
    write_file(m_dest, "installed build");
    auto const before = fs::last_write_time(m_dest);
    // The same file reached through another spelling of its path.
    fs::path const same = m_root / "home" / "." / "zarn-setup.exe";
    // Through this link, link/zarn-setup.exe canonicalises to m_dest.
    fs::create_directory_symlink(m_home, m_root / "link");

    for (fs::path const& source : {same, m_root / "link" / "zarn-setup.exe"}) {
        m_log->clear();
        ASSERT_TRUE(copy_installer(source, m_dest).ok());
        EXPECT_EQ(home_listing(), std::set<std::string> {"zarn-setup.exe"});
        EXPECT_EQ(read_file(m_dest), "installed build");
        // An unchanged write time shows that nothing was copied or renamed onto the destination.
        EXPECT_EQ(fs::last_write_time(m_dest), before);
        EXPECT_EQ(log_lines(), std::vector<std::string> {" INFO zarn_bootstrap_lib::paths: installer already at "
                                                         "destination; skipping self-copy dest=\"" +
                                                         m_dest.string() + "\"\n"});
    }
}

TEST_F(SelfCopy, FailureKeepsTheExistingCopyAndSaysWhatFailed)
{
    fs::create_directories(m_home);
    write_file(m_dest, "old build");
    // A missing source lets the folder step pass and fails at copy_file, whose message names the
    // temporary path.
    fs::path const missing = m_root / "build" / "gone";

    auto const result = copy_installer(missing, m_dest);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().alternate(), "copying \"" + missing.string() + "\" to \"" +
                                              (m_home / "zarn-setup.zarn-new").string() +
                                              "\": No such file or directory");
    EXPECT_EQ(read_file(m_dest), "old build");
    // Nothing is logged on failure; only the returned error reports it.
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(SelfCopy, FailsWhenTheHomeFolderCannotBeCreated)
{
    // A regular file standing where a folder must go makes create_directories fail with "Not a
    // directory".
    write_file(m_root / "file", "");
    fs::path const dest = m_root / "file" / "home" / "zarn-setup.exe";

    auto const result = copy_installer(m_source, dest);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().alternate(), "creating \"" + dest.parent_path().string() + "\": Not a directory");
}

TEST_F(SelfCopy, CopiesTheRunningExecutableIntoTheHomeFolderResolvedNow)
{
    // ZARN_HOME is set before the call, and the expected destination m_home/zarn-setup.exe shows
    // the location is resolved at call time.
    testing::ScopedEnv zarn_home("ZARN_HOME", m_home.string());
    auto const running = platform::current_executable();
    ASSERT_TRUE(running.ok());

    ASSERT_TRUE(self_copy().ok());

    EXPECT_EQ(home_listing(), std::set<std::string> {"zarn-setup.exe"});
    // The running test binary is itself the source, so the copy must match it byte for byte.
    EXPECT_EQ(fs::file_size(m_dest), fs::file_size(running.value()));
    EXPECT_EQ(read_file(m_dest), read_file(running.value()));
}

} // namespace
} // namespace zarn::paths
