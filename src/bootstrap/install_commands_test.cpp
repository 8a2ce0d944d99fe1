/*
 * Tests start, cancel and status of the install run, and the reading of start_bootstrap's
 * arguments, against a fake install script, a recording window and a two-thread pool. Each command
 * coroutine is awaited on the pool through call, while a started run keeps working in the
 * background and the test polls its status. Tests that must act mid-run make a stage's script loop
 * until a "go" file exists, then write that file to let the run finish. Every test has its own
 * temporary folder, with ZARN_HOME pointed at its "home" subfolder.
 */
#include "bootstrap/install_commands.h"

#include "bootstrap/home_lock.h"
#include "bootstrap/stage_protocol.h"
#include "testing/await.h"
#include "testing/fake_install_script.h"
#include "testing/fake_shell.h"
#include "testing/fixtures.h"
#include "testing/memory_log.h"
#include "testing/recording_shell.h"
#include "testing/run_events.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarn::bootstrap {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::describe_event;
using testing::describe_milestones;
using testing::FakeInstallScript;
using testing::MemoryLog;
using testing::RecordingShell;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::wait_until;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Must equal the run's refusal reason for windows-bundle-install character for character, because
// the test matches the whole logged line.
constexpr char const* install_reason = "正在校验并原子替换运行环境，为避免安装损坏，此步骤暂不可取消";

// Members the struct does not know (commit, branch, extra, the outer "other") are ignored, a null
// optional string reads as absent, and a missing include_desktop reads as true. Expected values
// are in member order: runtime_manifest_url, include_desktop, zarn_home.
TEST(StartBootstrapArgs, ReadsWhatThePageSendsWithItsDefaults)
{
    struct Case {
        char const* command_args;
        StartBootstrapArgs expected;
    };
    Case const cases[] = {
        // The page's own call.
        {R"({"args":{"commit":null,"branch":null,"include_desktop":true,"zarn_home":null}})",
         {std::nullopt, true, std::nullopt}},
        {R"({"args":{}})", {std::nullopt, true, std::nullopt}},
        {R"({"args":{"runtime_manifest_url":"https://localhost/m.json","include_desktop":false,"zarn_home":"/h"}})",
         {"https://localhost/m.json", false, "/h"}},
        {R"({"args":{"runtime_manifest_url":null,"extra":[1,2]},"other":1})", {std::nullopt, true, std::nullopt}},
    };
    for (auto const& c : cases) {
        auto const read = read_start_bootstrap_args(nlohmann::ordered_json::parse(c.command_args));
        ASSERT_TRUE(read.ok()) << c.command_args << ": " << read.error().alternate();
        EXPECT_EQ(read.value(), c.expected) << c.command_args;
    }
}

// The key lookup is case-sensitive, so "Args" counts as missing. include_desktop refuses null,
// while the two optional strings accept it.
TEST(StartBootstrapArgs, RefusesAMissingOrMistypedArgumentWithTheShellsText)
{
    struct Case {
        char const* command_args;
        char const* error;
    };
    Case const cases[] = {
        {R"({})", R"(invalid arguments for command start_bootstrap: missing argument "args")"},
        {R"({"Args":{}})", R"(invalid arguments for command start_bootstrap: missing argument "args")"},
        {R"({"args":null})", R"(invalid arguments for command start_bootstrap: "args" must be an object, got null)"},
        {R"({"args":"{}"})", R"(invalid arguments for command start_bootstrap: "args" must be an object, got string)"},
        {R"({"args":{"include_desktop":"yes"}})",
         R"(invalid arguments for command start_bootstrap: "args.include_desktop" must be a boolean, got string)"},
        {R"({"args":{"include_desktop":null}})",
         R"(invalid arguments for command start_bootstrap: "args.include_desktop" must be a boolean, got null)"},
        {R"({"args":{"zarn_home":5}})",
         R"(invalid arguments for command start_bootstrap: "args.zarn_home" must be a string or null, got number)"},
        {R"({"args":{"runtime_manifest_url":{"url":"x"}}})",
         R"(invalid arguments for command start_bootstrap: "args.runtime_manifest_url" must be a string or null, got object)"},
    };
    for (auto const& c : cases) {
        auto const read = read_start_bootstrap_args(nlohmann::ordered_json::parse(c.command_args));
        ASSERT_FALSE(read.ok()) << c.command_args;
        EXPECT_EQ(read.error().alternate(), c.error);
    }
}

class InstallCommands : public ::testing::Test {
protected:
    // Waits for the coroutine to finish on the pool and gives its result, so each command call
    // behaves like a blocking call in the test.
    template<typename T>
    T call(asio::awaitable<T> work)
    {
        return testing::await_on(m_pool.get_executor(), std::move(work));
    }

    std::string status() { return call(get_bootstrap_status(*m_state)).dump(); }
    // Reads the same status object as status(); wait_for_end polls it until a run has written its
    // outcome.
    bool running() { return call(get_bootstrap_status(*m_state))["running"].get<bool>(); }
    bool cancel() { return call(cancel_bootstrap(*m_state)); }

    shell::CommandReply start(StartBootstrapArgs args = {})
    {
        return call(start_bootstrap(m_state, m_window, std::move(args), m_script.seams()));
    }

    // Fails the test when wait_until gives up before the record shows the run as no longer
    // running.
    void wait_for_end() { ASSERT_TRUE(wait_until([&] { return !running(); })) << "the run did not end"; }

    // Waits for a log line of the script (or host, with stage "-").
    void wait_for_line(std::string const& stage, std::string const& line)
    {
        // Matches the text describe_event makes of a log event, for example "log path stdout:
        // waiting".
        std::string const wanted = "log " + stage + " stdout: " + line;
        ASSERT_TRUE(wait_until([&] {
            for (auto const& event : m_window.payloads()) {
                if (describe_event(event) == wanted)
                    return true;
            }
            return false;
        })) << "no line "
            << wanted;
    }

    std::vector<std::string> milestones() { return describe_milestones(m_window.payloads()); }

    // Members are built in this order and destroyed in reverse, so ZARN_HOME is set before any
    // run, and the pool (whose destructor joins its threads) goes before the window and script it
    // uses.
    TempFolder m_root;
    fs::path m_home = m_root / "home";
    // Runs started without zarn_home resolve their home from this variable, which is why the
    // install root below is m_home / "zarn-agent".
    ScopedEnv m_zarn_home {"ZARN_HOME", m_home.string()};
    MemoryLog m_log;
    FakeInstallScript m_script {m_root / "fake"};
    RecordingShell m_window;
    asio::thread_pool m_pool {2};
    std::shared_ptr<app::AppState> m_state =
        std::make_shared<app::AppState>(app::RunMode::Install, m_pool.get_executor());
};

TEST_F(InstallCommands, StatusBeforeAndAfterRunsHoldsTheLastOutcome)
{
    // Before any run every field has its empty value.
    EXPECT_EQ(status(), R"({"running":false,"completed":false,"install_root":null,"last_error":null})");

    ASSERT_TRUE(start().ok());
    wait_for_end();
    EXPECT_EQ(status(), R"({"running":false,"completed":true,"install_root":")" + (m_home / "zarn-agent").string() +
                            R"(","last_error":null})");

    // The next run replaces the record, the install root of the earlier one included.
    m_script.stages["path"] = "echo '{\"stage\":\"path\",\"ok\":false,\"reason\":\"PATH is full\"}'\nexit 1\n";
    ASSERT_TRUE(start().ok());
    wait_for_end();
    EXPECT_EQ(status(), R"({"running":false,"completed":false,"install_root":null,"last_error":"PATH is full"})");
}

TEST_F(InstallCommands, SecondStartWhileRunningIsRefusedAndLeavesTheRunAlone)
{
    // The download stage loops until the go file exists, which keeps the first run busy while the
    // second start is tried.
    fs::path const go = m_root / "go";
    m_script.stages["windows-bundle-download"] =
        "echo waiting\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n"
        "echo '{\"stage\":\"windows-bundle-download\",\"ok\":true}'\n";
    ASSERT_TRUE(start().ok());
    // Different arguments do not matter: any start during a run is refused.
    auto const second = start({"https://elsewhere/m.json", false, std::nullopt});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().alternate(), "Bootstrap is already running");

    wait_for_line("windows-bundle-download", "waiting");
    testing::write_file(go, "");
    wait_for_end();
    EXPECT_THAT(status(), HasSubstr(R"("completed":true)"));
    // Only the first run's calls were made.
    EXPECT_EQ(m_script.calls().size(), 6u);
}

// prepare_install_run records the run without starting it, so the cancel lands before the run sets
// its first policy.
TEST_F(InstallCommands, CancelBeforeTheFirstPolicyEndsTheRunAtOnce)
{
    auto prepared = call(prepare_install_run(m_state, m_window, {}, m_script.seams()));
    ASSERT_TRUE(prepared.ok());
    EXPECT_TRUE(cancel());
    call(run_install(std::move(prepared).value()));

    // The run's first policy is refused because a cancel is pending, giving one failed event with
    // no stage ("-") followed by the end's cancellation event.
    EXPECT_EQ(milestones(), (std::vector<std::string> {"failed -: bootstrap cancelled by user", "cancellation off"}));
    EXPECT_EQ(status(), R"({"running":false,"completed":false,"install_root":null,"last_error":"bootstrap cancelled by user"})");
    // The calls log is never created because no script was started.
    EXPECT_FALSE(fs::exists(m_script.calls_log())) << "no script call after the cancel";
}

// The first case cancels during the manifest call, which fails the run with no stage. The second
// cancels inside a stage, which sends a failed stage event and a failed event, both saying
// "cancelled by user", while last_error still reads "bootstrap cancelled by user".
TEST_F(InstallCommands, CancelDuringACancellableCallKillsTheScript)
{
    struct Case {
        char const* name;
        std::function<void(FakeInstallScript&)> arrange;
        std::string stage_label; // the label of the waiting line
        std::vector<std::string> tail;
    };
    Case const cases[] = {
        {"manifest call",
         [](FakeInstallScript& script) { script.manifest = "echo waiting\nsleep 60\n"; },
         "__manifest__",
         {"cancellation allowed", "failed -: bootstrap cancelled by user", "cancellation off"}},
        {"download stage",
         [](FakeInstallScript& script) {
             script.stages["windows-bundle-download"] = "echo waiting\nsleep 60\necho late\n";
         },
         "windows-bundle-download",
         {"stage windows-bundle-download running", "stage windows-bundle-download failed: cancelled by user",
          "failed windows-bundle-download: cancelled by user", "cancellation off"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own script folder and window but shares m_state, so the second case's
        // start also needs the first run to have finished its record.
        FakeInstallScript script(m_root / c.name);
        c.arrange(script);
        RecordingShell window;
        auto started = call(start_bootstrap(m_state, window, {}, script.seams()));
        ASSERT_TRUE(started.ok());
        ASSERT_TRUE(wait_until([&] {
            for (auto const& event : window.payloads()) {
                if (describe_event(event) == "log " + c.stage_label + " stdout: waiting")
                    return true;
            }
            return false;
        }));
        EXPECT_TRUE(cancel());
        wait_for_end();

        auto const events = describe_milestones(window.payloads());
        ASSERT_GE(events.size(), c.tail.size());
        // Only the tail is compared; earlier events (policy, manifest, earlier stages) differ
        // between the cases.
        EXPECT_EQ(std::vector<std::string>(events.end() - static_cast<std::ptrdiff_t>(c.tail.size()), events.end()),
                  c.tail);
        EXPECT_EQ(status(), R"({"running":false,"completed":false,"install_root":null,"last_error":"bootstrap cancelled by user"})");
        // The script was stopped, not waited for.
        for (auto const& event : window.payloads())
            EXPECT_NE(describe_event(event), "log windows-bundle-download stdout: late");
    }
    // The kill warning is written by the PowerShell runner when it acts on the cancel signal.
    EXPECT_THAT(m_log.lines(), Contains(" WARN zarn_bootstrap_lib::powershell: cancellation received \u2014 killing child"));
}

TEST_F(InstallCommands, CancelDuringTheRuntimeSwapIsRefusedLoggedAndForgotten)
{
    fs::path const go = m_root / "go";
    // The swap stage refuses cancelling for as long as it runs, and the loop keeps it running
    // while the cancel is tried.
    m_script.stages["windows-bundle-install"] =
        "echo swapping\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n"
        "echo '{\"stage\":\"windows-bundle-install\",\"ok\":true}'\n";
    ASSERT_TRUE(start().ok());
    wait_for_line("windows-bundle-install", "swapping");

    EXPECT_FALSE(cancel());
    EXPECT_THAT(m_log.lines(), Contains(std::string(" INFO zarn_bootstrap_lib::bootstrap: cancellation ignored at an "
                                                    "unsafe boundary reason=\"") +
                                        install_reason + "\""));

    testing::write_file(go, "");
    wait_for_end();
    // The refusal is not remembered: the run goes on through every stage.
    EXPECT_THAT(status(), HasSubstr(R"("completed":true)"));
    // No milestone mentions cancelling, so the refused request left no trace in the run.
    EXPECT_THAT(milestones(), Not(Contains(HasSubstr("cancelled"))));
}

// With no run, or after one, cancel is false without logging a refusal; that log line belongs only
// to a run that is refusing.
TEST_F(InstallCommands, CancelWithoutARunOrAfterItIsFalseAndQuiet)
{
    EXPECT_FALSE(cancel());
    ASSERT_TRUE(start().ok());
    wait_for_end();
    EXPECT_FALSE(cancel());
    EXPECT_THAT(m_log.lines(), Not(Contains(HasSubstr("cancellation ignored"))));
}

TEST_F(InstallCommands, HomeFolderHeldByAnotherInstallerRefusesTheStart)
{
    // The lock file lives under bootstrap-cache, so the folder must exist before this other holder
    // can take it.
    fs::create_directories(m_home / "bootstrap-cache");
    auto other = platform::FileLock::try_lock(home_lock_path(m_home));
    ASSERT_TRUE(other.ok() && other.value().has_value());

    auto const refused = start();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().alternate(), "Bootstrap is already running");
    // A refused start changes neither the record nor the window.
    EXPECT_EQ(status(), R"({"running":false,"completed":false,"install_root":null,"last_error":null})");
    EXPECT_TRUE(m_window.payloads().empty());

    // A run on another home folder is not held up, and once the other holder lets go the
    // folder takes a run again.
    ASSERT_TRUE(start({std::nullopt, true, (m_root / "elsewhere").string()}).ok());
    wait_for_end();
    // Resetting the optional drops the other holder's lock, freeing the folder for the next start.
    other.value().reset();
    ASSERT_TRUE(start().ok());
    wait_for_end();
    EXPECT_THAT(status(), HasSubstr(R"("completed":true)"));
}

TEST_F(InstallCommands, RunHoldsItsHomeFolderLockUntilItsEnd)
{
    fs::path const go = m_root / "go";
    m_script.stages["path"] =
        "echo waiting\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\necho '{\"stage\":\"path\",\"ok\":true}'\n";
    ASSERT_TRUE(start().ok());
    wait_for_line("path", "waiting");
    // While the run waits in the path stage it holds the lock, so this attempt gets no lock.
    auto during = platform::FileLock::try_lock(home_lock_path(m_home));
    ASSERT_TRUE(during.ok());
    EXPECT_FALSE(during.value().has_value()) << "the lock is free while the run works";

    testing::write_file(go, "");
    wait_for_end();
    // After the run, the lock can be taken again because run_install released it.
    auto after = platform::FileLock::try_lock(home_lock_path(m_home));
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after.value().has_value()) << "the lock stays taken after the run";
}

TEST_F(InstallCommands, HomeFolderThatCannotHoldTheLockFailsTheStartWithWhy)
{
    // A plain file cannot have a bootstrap-cache folder under it, so taking the lock fails, and
    // the error names both the home and the folder it tried to create.
    fs::path const not_a_folder = m_root / "plain-file";
    testing::write_file(not_a_folder, "");
    auto const refused = start({std::nullopt, true, not_a_folder.string()});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().alternate(), "locking home folder " + not_a_folder.string() + ": creating " +
                                               (not_a_folder / "bootstrap-cache").string() + ": Not a directory");
    EXPECT_FALSE(running());
}

TEST_F(InstallCommands, RegisteredCommandsReadTheirArgumentsFirst)
{
    testing::FakeShell shell;
    register_install_commands(shell, m_state);
    std::vector<std::string> names;
    for (auto const& [name, handler] : shell.async_commands)
        names.push_back(name);
    // The names come out sorted, as the fake shell's command table keeps them.
    EXPECT_THAT(names, ElementsAre("cancel_bootstrap", "get_bootstrap_status", "start_bootstrap"));

    // The registered start reads its arguments before anything else, so an empty object is refused
    // and no run starts.
    auto const refused = call(shell.async_commands["start_bootstrap"](nlohmann::ordered_json::object()));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().alternate(), R"(invalid arguments for command start_bootstrap: missing argument "args")");
    EXPECT_FALSE(running());

    EXPECT_EQ(call(shell.async_commands["cancel_bootstrap"](nlohmann::ordered_json::object())).value(), false);
    auto const reply = call(shell.async_commands["get_bootstrap_status"](nlohmann::ordered_json::object()));
    EXPECT_EQ(reply.value(), nlohmann::ordered_json::parse(R"({"running":false,"completed":false,"install_root":null,"last_error":null})"));
}

} // namespace
} // namespace zarn::bootstrap
