/*
 * Runs whole install runs end to end through start_bootstrap and checks the window events and the
 * status record that get_bootstrap_status reports. Each run uses a fake install script, a
 * recording window shell and a two-thread pool. The fixture points ZARN_HOME at a temporary home
 * folder and builds an install-mode AppState on the pool's executor. Each test starts a run with
 * the script's seams and polls the status until running turns false. Event payloads are rendered
 * as short text lines by describe_event and describe_milestones, so expectations are lists of
 * strings built by helpers such as stage_succeeds and failing_at. The parameterized suite lists
 * failure paths, each with the milestones and last_error it must end with.
 */
#include "bootstrap/install_run.h"

#include "app/app_state.h"
#include "bootstrap/install_commands.h"
#include "bootstrap/stage_protocol.h"
#include "testing/await.h"
#include "testing/fake_install_script.h"
#include "testing/fixtures.h"
#include "testing/memory_log.h"
#include "testing/recording_shell.h"
#include "testing/run_events.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace zarn::bootstrap {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::describe_milestones;
using testing::FakeInstallScript;
using testing::MemoryLog;
using testing::RecordingShell;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::wait_until;
using ::testing::Contains;
using ::testing::HasSubstr;

using Events = std::vector<std::string>;

// The refusal reason the install stage's policy is announced with. Expectations put it after
// "cancellation refused: ", exactly as the events are described.
constexpr char const* install_reason = "正在校验并原子替换运行环境，为避免安装损坏，此步骤暂不可取消";

// Joins event lists in the given order, so an expected sequence can be assembled from per-stage
// pieces; an empty part adds nothing.
Events concat(std::initializer_list<Events> parts)
{
    Events all;
    for (auto const& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The milestones of a stage that succeeds, with its policy before it.
Events stage_succeeds(std::string const& name, std::string const& state = "succeeded")
{
    // windows-bundle-install is the one stage whose policy refuses cancelling. Its refusal comes
    // before running, and "cancellation allowed" is announced again only after the stage has run
    // and before its end state, which gives four milestones instead of three.
    if (name == "windows-bundle-install")
        return {std::string("cancellation refused: ") + install_reason, "stage " + name + " running",
                "cancellation allowed", "stage " + name + " " + state};
    // Every other stage is preceded by an allowing policy, then running, then its end state; the
    // state is "skipped" for a stage whose frame says skipped.
    return {"cancellation allowed", "stage " + name + " running", "stage " + name + " " + state};
}

// Members are initialized in declaration order: the home path needs m_root, the ZARN_HOME override
// needs m_home, and m_state needs the pool's executor. Because of that order, m_state is destroyed
// before the pool.
class InstallRunTest : public ::testing::Test {
protected:
    // Runs a coroutine on the fixture's pool and returns its result, so test bodies can stay
    // written as plain sequential code.
    template<typename T>
    T call(asio::awaitable<T> work)
    {
        return testing::await_on(m_pool.get_executor(), std::move(work));
    }

    // The run record as JSON, with the keys running, completed, install_root and last_error, in
    // that order.
    nlohmann::ordered_json status() { return call(get_bootstrap_status(*m_state)); }

    // Starts a run the way the start command does and waits for its end.
    nlohmann::ordered_json install(StartBootstrapArgs args = {})
    {
        // start_bootstrap is only asked whether the run was started; the run's end is found
        // afterwards by polling the status.
        auto started = call(start_bootstrap(m_state, m_window, std::move(args), m_script.seams()));
        // On failure the error's alternate form is printed next to the failed expectation.
        EXPECT_TRUE(started.ok()) << started.error().alternate();
        return wait_for_end();
    }

    nlohmann::ordered_json wait_for_end()
    {
        // A false answer from wait_until fails the test with "the run did not end", and the status
        // is still read and returned.
        EXPECT_TRUE(wait_until([&] { return !status()["running"].get<bool>(); })) << "the run did not end";
        return status();
    }

    // Unlike the full list checked in the happy path, these milestones leave out the relayed log
    // lines, as the expectations built by stage_succeeds and failing_at show.
    Events milestones() { return describe_milestones(m_window.payloads()); }

    // True when any sent payload describes exactly as given; used to find one log line among the
    // many a run sends.
    bool saw(std::string const& described)
    {
        for (auto const& event : m_window.payloads()) {
            if (testing::describe_event(event) == described)
                return true;
        }
        return false;
    }

    // Where the bundled script is cached. It is always under the fixture's home, whatever home
    // folder a run is given.
    std::string script_path() const { return (m_home / "bootstrap-cache" / "install-bundled-v1.ps1").string(); }

    TempFolder m_root;
    fs::path m_home = m_root / "home";
    // While the fixture lives, ZARN_HOME points at m_home, so the default install root and the
    // script cache land inside the temporary folder.
    ScopedEnv m_zarn_home {"ZARN_HOME", m_home.string()};
    MemoryLog m_log;
    FakeInstallScript m_script {m_root / "fake"};
    RecordingShell m_window;
    asio::thread_pool m_pool {2};
    // Declared after m_pool because it is built on the pool's executor.
    std::shared_ptr<app::AppState> m_state =
        std::make_shared<app::AppState>(app::RunMode::Install, m_pool.get_executor());
};

TEST_F(InstallRunTest, HappyPathSendsEveryEventInOrder)
{
    // Default arguments: no manifest URL, no desktop choice and no home override, so the pinned
    // URL and the fixture's home are used.
    auto const end = install();

    std::string const root = (m_home / "zarn-agent").string();
    // Before any stage: the allowing policy, the two bootstrap log lines (tagged "-") from
    // resolving the script, the manifest call's stdout tagged __manifest__, then the manifest
    // event itself.
    Events expected = {
        "cancellation allowed",
        "log - stdout: [bootstrap] using bundled install.ps1 at " + script_path(),
        "log - stdout: [bootstrap] script " + script_path() + " via bundled",
        "log __manifest__ stdout: reading the stage table",
        "log __manifest__ stdout: " + FakeInstallScript::production_manifest(),
        "manifest",
    };
    // For each stage, the fake prints a work line and then a succeeding frame. Both lines are
    // relayed as log events tagged with the stage name, between the stage's running and succeeded
    // events.
    for (auto name : offline_stage_names) {
        std::string const stage(name);
        std::string const frame = "{\"stage\":\"" + stage +
                                  "\",\"ok\":true,\"skipped\":false,\"reason\":null,\"data\":null,\"duration_ms\":1}";
        Events const lines = {"log " + stage + " stdout: working on " + stage, "log " + stage + " stdout: " + frame};
        // For the install stage, "cancellation allowed" comes only after its output has been
        // relayed, right before succeeded.
        if (stage == "windows-bundle-install") {
            expected.push_back(std::string("cancellation refused: ") + install_reason);
            expected.push_back("stage " + stage + " running");
            expected.insert(expected.end(), lines.begin(), lines.end());
            expected.push_back("cancellation allowed");
        } else {
            expected.push_back("cancellation allowed");
            expected.push_back("stage " + stage + " running");
            expected.insert(expected.end(), lines.begin(), lines.end());
        }
        expected.push_back("stage " + stage + " succeeded");
    }
    // After the last stage come the completion with the install root and, as the final event,
    // "cancellation off".
    expected.push_back("complete " + root);
    expected.push_back("cancellation off");

    Events described;
    for (auto const& event : m_window.payloads())
        described.push_back(testing::describe_event(event));
    EXPECT_EQ(described, expected);

    // Compared as a dump of ordered JSON, so key order counts as well as the values.
    EXPECT_EQ(end.dump(), R"({"running":false,"completed":true,"install_root":")" + root + R"(","last_error":null})");
}

TEST_F(InstallRunTest, EventsCarryTheManifestTheFramesTheDurationsAndTheMarker)
{
    (void)install();
    auto const events = m_window.payloads();

    // The first event of type manifest; the test stops if there is none.
    auto const manifest = std::find_if(events.begin(), events.end(), [](auto& e) { return e["type"] == "manifest"; });
    ASSERT_NE(manifest, events.end());
    EXPECT_EQ((*manifest)["protocolVersion"], 1);
    // Stage entries keep the script's snake_case keys, while the event's own key is
    // protocolVersion.
    ASSERT_EQ((*manifest)["stages"].size(), 5u);
    EXPECT_EQ((*manifest)["stages"][1].dump(),
              R"({"name":"windows-bundle-install","title":"Installing verified offline runtime",)"
              R"("category":"install","needs_user_input":false})");

    for (auto const& event : events) {
        if (event["type"] != "stage")
            continue;
        // Running events carry no duration, result or error. End events carry an unsigned
        // durationMs and the stage's frame as result, whose stage must match the event's name.
        if (event["state"] == "running") {
            EXPECT_FALSE(event.contains("durationMs") || event.contains("result") || event.contains("error"))
                << event.dump();
        } else {
            EXPECT_TRUE(event["durationMs"].is_number_unsigned()) << event.dump();
            EXPECT_EQ(event["result"]["stage"], event["name"]);
            EXPECT_EQ(event["result"]["ok"], true);
            EXPECT_FALSE(event.contains("error")) << event.dump();
        }
    }
    // The last event is "cancellation off", so the completion is second from the end. It carries
    // the install root and a marker with the pinned runtime manifest URL.
    EXPECT_EQ(events[events.size() - 2].dump(),
              R"({"type":"complete","installRoot":")" + (m_home / "zarn-agent").string() +
                  R"(","marker":{"runtimeManifestUrl":"https://)" ZARN_RUNTIME_HOST
                  R"(/runtime/releases/1.0.6/manifest.json"}})");
}

TEST_F(InstallRunTest, PassesTheCallArgumentsAndTheRunsHomeFolder)
{
    // One start: the arguments sent, and the URL, desktop switch, ZARN_HOME and install root the
    // script calls must show.
    struct Case {
        StartBootstrapArgs args;
        std::string url;
        std::string desktop;
        std::string home_for_script;
        fs::path install_root;
    };
    fs::path const other_home = m_root / "other home";
    std::string const pinned = "https://" ZARN_RUNTIME_HOST "/runtime/releases/1.0.6/manifest.json";
    // The second case overrides every argument: a local URL, no desktop and a home folder whose
    // name contains a space.
    Case const cases[] = {
        // What the page sends: no URL, the desktop, no home folder (ZARN_HOME stays the host's).
        {{std::nullopt, true, std::nullopt}, pinned, " -IncludeDesktop", m_home.string(), m_home / "zarn-agent"},
        {{"https://localhost/runtime/releases/9.9.9/manifest.json", false, other_home.string()},
         "https://localhost/runtime/releases/9.9.9/manifest.json", "", other_home.string(), other_home / "zarn-agent"},
    };
    for (auto const& c : cases) {
        // Removed so that each case's comparison sees only the calls of its own run.
        fs::remove(m_script.calls_log());
        auto const end = install(c.args);
        EXPECT_EQ(end["install_root"], c.install_root.string());

        // One -Manifest call, then one -Stage call per offline stage in order. Each call carries
        // the same URL and ZARN_HOME, and " -IncludeDesktop" only when the desktop was asked for.
        std::vector<std::string> expected = {"-Manifest -RuntimeManifestUrl " + c.url + c.desktop +
                                             " ZARN_HOME=" + c.home_for_script};
        for (auto name : offline_stage_names) {
            expected.push_back("-Stage " + std::string(name) + " -NonInteractive -Json -RuntimeManifestUrl " + c.url +
                               c.desktop + " ZARN_HOME=" + c.home_for_script);
        }
        EXPECT_EQ(m_script.calls(), expected);
        // The script cache stays in the host's home folder whatever the run's home folder is.
        EXPECT_TRUE(fs::exists(script_path()));
    }
}

// A failure path: its name becomes the test name; arrange changes the fake script or the seams
// before the start; the milestones and last_error may hold the placeholders <script> and <home>.
struct FailureCase {
    std::string name;
    std::function<void(FakeInstallScript&, InstallRunSeams&)> arrange;
    Events milestones;
    std::string last_error;
};

class InstallRunFailure : public InstallRunTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallRunFailure, EndsWithItsTextInTheEventsAndTheRecord)
{
    // Copied first, so arrange can either replace one seam or rebuild all of them from the changed
    // script.
    auto seams = m_script.seams();
    GetParam().arrange(m_script, seams);
    auto started = call(start_bootstrap(m_state, m_window, {}, seams));
    ASSERT_TRUE(started.ok());
    auto const end = wait_for_end();

    auto expected = GetParam().milestones;
    for (auto& line : expected) {
        // The script path and home folder are known only now.
        for (auto [from, to] : {std::pair<std::string, std::string> {"<script>", script_path()},
                                {"<home>", m_home.string()}}) {
            // Every occurrence is replaced. The search restarts from the beginning each time,
            // which ends once no placeholder is left.
            for (auto at = line.find(from); at != std::string::npos; at = line.find(from))
                line.replace(at, from.size(), to);
        }
    }
    EXPECT_EQ(milestones(), expected);
    std::string last_error = GetParam().last_error;
    // 8 is the length of "<script>".
    for (auto at = last_error.find("<script>"); at != std::string::npos; at = last_error.find("<script>"))
        last_error.replace(at, 8, script_path());
    // A failed run is not running, not completed and has no install root. Its last_error is the
    // failure text without the "failed <stage>: " prefix the event carries.
    EXPECT_EQ(end["running"], false);
    EXPECT_EQ(end["completed"], false);
    EXPECT_EQ(end["install_root"], nullptr);
    EXPECT_EQ(end["last_error"], last_error);
}

// The script's reaction to one stage, replacing the default.
std::function<void(FakeInstallScript&, InstallRunSeams&)> stage_does(std::string stage, std::string code)
{
    // Sets the shell code the fake runs for one stage. The seams are then taken again, replacing
    // those the test copied at its start.
    return [stage, code](FakeInstallScript& script, InstallRunSeams& seams) {
        script.stages[stage] = code;
        seams = script.seams();
    };
}

// Same as stage_does, but for the code the fake runs for the -Manifest call.
std::function<void(FakeInstallScript&, InstallRunSeams&)> manifest_does(std::string code)
{
    return [code](FakeInstallScript& script, InstallRunSeams& seams) {
        script.manifest = code;
        seams = script.seams();
    };
}

// Expected milestones of a run that fails at the given stage. They are: the allowing policy and
// the manifest, the full success milestones of every earlier stage, the failing stage's policy and
// running event, optionally a failed stage event, then the run's failure and "cancellation off".
Events failing_at(std::string const& stage, std::string const& error, bool with_frame_event = true)
{
    Events before = {"cancellation allowed", "manifest"};
    // Stops at the failing stage; a name missing from the list would add the successes of all
    // stages.
    for (auto name : offline_stage_names) {
        if (name == stage)
            break;
        auto ok = stage_succeeds(std::string(name));
        before.insert(before.end(), ok.begin(), ok.end());
    }
    // The install stage has its refusal, running and renewed allowance; any other stage has only
    // the allowance and running.
    Events at = stage == "windows-bundle-install"
                    ? Events {std::string("cancellation refused: ") + install_reason, "stage " + stage + " running",
                              "cancellation allowed"}
                    : Events {"cancellation allowed", "stage " + stage + " running"};
    if (with_frame_event)
        at.push_back("stage " + stage + " failed: " + error);
    at.push_back("failed " + stage + ": " + error);
    at.push_back("cancellation off");
    return concat({before, at});
}

// Replaces the first "windows-bundle-download" (23 characters) with "uv", so the manifest's first
// stage is named uv and the offline check refuses it at stage 1.
std::string const manifest_with_uv = [] {
    std::string manifest = FakeInstallScript::production_manifest();
    manifest.replace(manifest.find("windows-bundle-download"), 23, "uv");
    return manifest;
}();

// Each case's name is used as the generated test's name.
INSTANTIATE_TEST_SUITE_P(
    EveryFailurePath, InstallRunFailure,
    ::testing::Values(
        FailureCase {"ScriptCannotBeWritten",
                      [](FakeInstallScript&, InstallRunSeams& seams) {
                          // Failing to write the script ends the run before the manifest call, so
                          // the failure names stage "-" and only the allowance, the failure and
                          // "cancellation off" are sent.
                          seams.materialize_script = [](ScriptKind, fs::path const&) -> Result<void> {
                              return Error("Permission denied").context("writing /cache/install-bundled-v1.tmp");
                          };
                      },
                      {"cancellation allowed",
                       "failed -: resolve install script failed: writing /cache/install-bundled-v1.tmp: Permission "
                       "denied",
                       "cancellation off"},
                      "resolve install script failed: writing /cache/install-bundled-v1.tmp: Permission denied"},
        FailureCase {"PowerShellCannotBeStarted",
                      [](FakeInstallScript&, InstallRunSeams& seams) {
                          // A PowerShell path that does not exist makes spawning fail, again
                          // before any manifest is read.
                          seams.powershell = "/nonexistent/powershell.exe";
                      },
                      {"cancellation allowed",
                       "failed -: install script invocation failed: spawning <script> via /nonexistent/powershell.exe: "
                       "No such file or directory",
                       "cancellation off"},
                      "install script invocation failed: spawning <script> via /nonexistent/powershell.exe: No such "
                      "file or directory"},
        FailureCase {"ManifestCallExitsNonZero", manifest_does("echo 'half a table'\necho '  boom  ' >&2\nexit 3\n"),
                      {"cancellation allowed", "failed -: install.ps1 -Manifest failed: exit Some(3)\nboom",
                       "cancellation off"},
                      "install.ps1 -Manifest failed: exit Some(3)\nboom"},
        FailureCase {"ManifestCallPrintsNoManifest", manifest_does("echo 'no table here'\necho '{\"stages\":5}'\n"),
                      {"cancellation allowed",
                       "failed -: install.ps1 -Manifest produced no parseable JSON payload\nno table here\n{\"stages\":"
                       "5}\n",
                       "cancellation off"},
                      "install.ps1 -Manifest produced no parseable JSON payload\nno table here\n{\"stages\":5}\n"},
        FailureCase {"ManifestOfAnotherStageSet", manifest_does("echo '" + manifest_with_uv + "'\n"),
                      {"cancellation allowed",
                       "failed -: refusing non-offline install manifest: stage 1 must be windows-bundle-download, "
                       "received uv",
                       "cancellation off"},
                      "refusing non-offline install manifest: stage 1 must be windows-bundle-download, received uv"},
        FailureCase {"StageWithoutFrameExitingZero", stage_does("path", "echo 'all done, honest'\nexit 0\n"),
                      failing_at("path", "install.ps1 -Stage path produced no JSON result frame (exit=Some(0))"),
                      "install.ps1 -Stage path produced no JSON result frame (exit=Some(0))"},
        FailureCase {"StageFrameFailedWithoutReason",
                      stage_does("config-templates", "echo '{\"stage\":\"config-templates\",\"ok\":false}'\nexit 1\n"),
                      failing_at("config-templates", "exit code Some(1)"), "exit code Some(1)"},
        FailureCase {"StageFrameFailedWithItsReason",
                      stage_does("windows-bundle-install",
                                 "echo '{\"stage\":\"windows-bundle-install\",\"ok\":false,\"reason\":\"disk "
                                 "full\"}'\nexit 1\n"),
                      failing_at("windows-bundle-install", "disk full"), "disk full"},
        FailureCase {"ErrorFrameWithoutStageIsNoFrame",
                      stage_does("bootstrap-marker", "echo '{\"ok\":false,\"stage\":null,\"reason\":\"early\"}'\nexit 1\n"),
                      failing_at("bootstrap-marker",
                                 "install.ps1 -Stage bootstrap-marker produced no JSON result frame (exit=Some(1))"),
                      "install.ps1 -Stage bootstrap-marker produced no JSON result frame (exit=Some(1))"},
        FailureCase {"FrameWhoseOkIsAStringIsNoFrame",
                      stage_does("windows-bundle-download",
                                 "echo '{\"stage\":\"windows-bundle-download\",\"ok\":\"true\"}'\n"),
                      failing_at("windows-bundle-download",
                                 "install.ps1 -Stage windows-bundle-download produced no JSON result frame "
                                 "(exit=Some(0))"),
                      "install.ps1 -Stage windows-bundle-download produced no JSON result frame (exit=Some(0))"},
        FailureCase {"FirstOfTwoFramesCounts",
                      stage_does("path", "echo '{\"stage\":\"path\",\"ok\":false,\"reason\":\"first\"}'\n"
                                         "echo '{\"stage\":\"path\",\"ok\":true}'\n"),
                      failing_at("path", "first"), "first"},
        FailureCase {"StageKilledBySignalHasNoExitStatus",
                      stage_does("path", "echo 'about to go'\nkill -9 $$\n"),
                      failing_at("path", "install.ps1 -Stage path produced no JSON result frame (exit=None)"),
                      "install.ps1 -Stage path produced no JSON result frame (exit=None)"}),
    [](auto const& info) { return info.param.name; });

TEST_F(InstallRunTest, FrameDecidesOverTheExitStatusAndOddOutputAroundIt)
{
    // ok true with exit 1 succeeds; a skipped frame is a skipped stage; a line that is not
    // UTF-8, a flood of lines and a very long line before the frame do not hide it.
    m_script.stages["windows-bundle-download"] =
        "echo '{\"stage\":\"windows-bundle-download\",\"ok\":true}'\nexit 1\n";
    // A frame with skipped true makes the stage end as "skipped", as stage_succeeds("path",
    // "skipped") expects below.
    m_script.stages["path"] = "echo '{\"stage\":\"path\",\"ok\":true,\"skipped\":true,\"reason\":\"no PATH here\"}'\n";
    // \377 and \376 are bytes that never appear in UTF-8, so this output line cannot be decoded.
    m_script.stages["config-templates"] = "printf 'bad \\377\\376 bytes\\n'\n"
                                          "echo '{\"stage\":\"config-templates\",\"ok\":true}'\n";
    // 20000 numbered lines, then one line of 1000000 x characters, then a stderr line, and only
    // then the frame.
    m_script.stages["bootstrap-marker"] = "i=0; while [ $i -lt 20000 ]; do echo \"line $i\"; i=$((i+1)); done\n"
                                          "head -c 1000000 /dev/zero | tr '\\0' x; echo\n"
                                          "echo 'noise' >&2\n"
                                          "echo '{\"stage\":\"bootstrap-marker\",\"ok\":true}'\n";

    auto const end = install();

    // The download stage exited 1 yet succeeds, because its frame says ok true.
    EXPECT_EQ(milestones(), concat({{"cancellation allowed", "manifest"}, stage_succeeds("windows-bundle-download"),
                                    stage_succeeds("windows-bundle-install"), stage_succeeds("path", "skipped"),
                                    stage_succeeds("config-templates"), stage_succeeds("bootstrap-marker"),
                                    {"complete " + (m_home / "zarn-agent").string(), "cancellation off"}}));
    EXPECT_EQ(end["completed"], true);
}

TEST_F(InstallRunTest, SelfCopyFailureIsAWarningAndTheRunCompletes)
{
    // Only the self-copy of the installer fails; every stage still runs normally.
    m_script.self_copy = [] {
        return Result<void>(Error("Access is denied").context("copying /setup to /home/zarn-setup.zarn-new"));
    };
    auto const end = install();

    EXPECT_EQ(end["completed"], true);
    // The warning reaches the window as a bootstrap log line with the error's context and message.
    EXPECT_TRUE(saw("log - stdout: [bootstrap] warning: could not stage updater binary: copying /setup to "
                    "/home/zarn-setup.zarn-new: Access is denied"));
    // The same failure is written to the log at WARN level and marked non-fatal.
    EXPECT_THAT(m_log.lines(), Contains(HasSubstr(" WARN zarn_bootstrap_lib::bootstrap: failed to copy installer into "
                                                  "ZARN_HOME (non-fatal) err=")));
    auto const events = milestones();
    // Second from the end, because "cancellation off" is always last.
    EXPECT_EQ(events[events.size() - 2], "complete " + (m_home / "zarn-agent").string());
}

TEST_F(InstallRunTest, StartIsLoggedWithThePinKindAndDesktopChoice)
{
    (void)install({std::nullopt, false, std::nullopt});
    // The start line shows the pinned URL, the script kind Ps1 and the desktop choice given in the
    // arguments.
    EXPECT_THAT(m_log.lines(),
                Contains(" INFO zarn_bootstrap_lib::bootstrap: bootstrap starting pin=Pin { runtime_manifest_url: "
                         "\"https://" ZARN_RUNTIME_HOST "/runtime/releases/1.0.6/manifest.json\" } kind=Ps1 "
                         "include_desktop=false"));
}

} // namespace
} // namespace zarn::bootstrap
