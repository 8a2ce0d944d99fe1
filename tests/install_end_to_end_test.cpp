// The install run end to end: the real zarn-setup of this build runs the carried install
// script under the machine's real PowerShell against the local HTTPS runtime host
// (tools/runtime_host.py serving a bundle from tools/make_bundle.py), once unattended
// (--silent) and once through the loopback shell's command endpoint, as the page drives it.
// Every test works on a fresh home folder directly under /tmp, named both by ZARN_HOME and,
// for the unattended mode, by --zarn-home.

#include "shell/access_guard.h"
#include "shell/shell_test_support.h"
#include "testing/fixtures.h"
#include "testing/run_events.h"
#include "testing/spawned_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

namespace zarn {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using testing::describe_event;
using testing::describe_milestones;
using testing::SpawnedProcess;
using testing::TempFolder;
using ::testing::Contains;
using ::testing::HasSubstr;

using namespace std::chrono_literals;

constexpr char const* manifest_url = "https://localhost/runtime/releases/1.0.6/manifest.json";
constexpr char const* bundle_path = "/runtime/releases/1.0.6/zarn-windows-x64-1.0.6.zip";
constexpr char const* install_reason = "正在校验并原子替换运行环境，为避免安装损坏，此步骤暂不可取消";

// Root of the source tree, taken from the ZARN_SOURCE_DIR compile definition; the two Python tools
// are found under its tools folder.
fs::path source_dir() { return ZARN_SOURCE_DIR; }

// The local runtime host with one generated bundle, shared by the tests of one process.
class RuntimeHost {
public:
    // Generates the bundle into m_www first and only then starts the server over that folder, so
    // the server never serves a half-built root. Readiness is the first stdout line starting
    // "RUNTIME_HOST_CA "; the rest of that line becomes m_ca. Failures are only recorded with
    // EXPECT, so construction always finishes and later tests fail on their own.
    RuntimeHost()
    {
        auto bundle = SpawnedProcess("/usr/bin/python3", {(source_dir() / "tools" / "make_bundle.py").string(),
                                                          "--out", m_www.path().string()});
        // Allows up to 300 s for the bundle build; on a non-zero exit the tool's stderr is shown,
        // but the server is still started.
        EXPECT_EQ(bundle.wait(300s), 0) << bundle.err();
        m_server = std::make_unique<SpawnedProcess>(
            "/usr/bin/python3",
            std::vector<std::string> {(source_dir() / "tools" / "runtime_host.py").string(), "--root",
                                      m_www.path().string(), "--parent-pid", std::to_string(::getpid()), "--quiet",
                                      "--wait", "3600"});
        // Port 443 is shared by every test run on the machine (Pester suites hold it for minutes):
        // the server may first wait its turn.
        bool const ready = m_server->wait_for_output(
            [](std::string const& out, std::string const&) { return out.find("RUNTIME_HOST_CA ") != std::string::npos; },
            3600s);
        // The 3600 s limit matches the server's own --wait, since the wait for port 443 can be
        // long.
        EXPECT_TRUE(ready) << "runtime host not ready: " << m_server->err();
        std::smatch found;
        std::string const out = m_server->out();
        // If no CA line was printed, m_ca stays empty and every installer later gets an empty
        // SSL_CERT_FILE.
        if (std::regex_search(out, found, std::regex("RUNTIME_HOST_CA ([^\n]+)")))
            m_ca = found[1];
    }

    // SIGTERM, then up to 30 s for the server to exit; the exit code is ignored because the suite
    // is already over.
    ~RuntimeHost()
    {
        m_server->signal(SIGTERM);
        (void)m_server->wait(30s);
    }

    // The text captured after RUNTIME_HOST_CA, which environment() hands to the installer as
    // SSL_CERT_FILE.
    std::string const& ca() const { return m_ca; }

    // Slows the bundle down (bytes per second), or back to full speed with nothing.
    void slow_bundle(std::optional<int> rate)
    {
        // The rules file lives in the served root, beside the bundle.
        fs::path const rules = m_www / ".misbehave.json";
        if (!rate) {
            // fs::remove only returns false when the file is absent, so resetting an unthrottled
            // host does nothing, as TearDown relies on.
            fs::remove(rules);
            return;
        }
        // Written under a temporary name and renamed into place, so a reader never sees a
        // half-written file. With rate 512 the content is
        // {"/runtime/releases/1.0.6/zarn-windows-x64-1.0.6.zip": {"mode": "slow", "rate": 512}}.
        testing::write_file(m_www / ".misbehave.tmp",
                            "{\"" + std::string(bundle_path) + "\": {\"mode\": \"slow\", \"rate\": " +
                                std::to_string(*rate) + "}}");
        fs::rename(m_www / ".misbehave.tmp", rules);
    }

private:
    // The served root: generated bundle plus the optional rules file.
    TempFolder m_www;
    // Held by pointer because the server may start only after the bundle exists, inside the
    // constructor body.
    std::unique_ptr<SpawnedProcess> m_server;
    std::string m_ca;
};

class InstallEndToEnd : public ::testing::Test {
protected:
    // One host for the whole suite, since building the bundle and waiting for port 443 is costly;
    // every test shares s_host.
    static void SetUpTestSuite() { s_host = new RuntimeHost(); }
    static void TearDownTestSuite()
    {
        delete s_host;
        s_host = nullptr;
    }
    // Lifts any throttle after each test so a slowed test cannot slow the ones after it.
    void TearDown() override { s_host->slow_bundle(std::nullopt); }

    // The host's environment: its home folder, trust in the test CA for the script's HTTPS
    // client, and PowerShell where ./run installs it.
    std::map<std::string, std::string> environment(fs::path const& home) const
    {
        // Missing variables fall back: no HOME gives /root, no PATH gives /usr/bin:/bin. With
        // HOME=/home/u and PATH=/usr/bin the result is /home/u/.dotnet/tools:/usr/bin.
        char const* path = std::getenv("PATH");
        char const* user_home = std::getenv("HOME");
        return {{"ZARN_HOME", home.string()},
                {"SSL_CERT_FILE", s_host->ca()},
                {"PATH", std::string(user_home ? user_home : "/root") + "/.dotnet/tools:" + (path ? path : "/usr/bin:/bin")},
                {"DOTNET_CLI_TELEMETRY_OPTOUT", "1"}};
    }

    // Starts the unattended installer against the local manifest; extra flags such as --json go
    // after the fixed ones.
    std::unique_ptr<SpawnedProcess> silent(fs::path const& home, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--silent", "--zarn-home=" + home.string(),
                                         std::string("--runtime-manifest-url=") + manifest_url};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<SpawnedProcess>(ZARN_SETUP_EXE, args, environment(home));
    }

    // What a completed install leaves in the home folder.
    void expect_populated(fs::path const& home)
    {
        // Each path is checked separately so a failure names the missing file.
        for (fs::path const relative : {"zarn-agent/apps/desktop/release/win-unpacked/Zarn.exe",
                                        "zarn-agent/.zarn-runtime-release.json", "zarn-agent/.zarn-bootstrap-complete",
                                        "zarn-setup.exe", "logs/bootstrap-installer.log",
                                        "bootstrap-cache/install-bundled-v1.ps1", "bootstrap-cache/.zarn-setup.lock"})
            EXPECT_TRUE(fs::exists(home / relative)) << relative;
        // The cached install script must match the carried one byte for byte.
        EXPECT_EQ(testing::read_file(home / "bootstrap-cache" / "install-bundled-v1.ps1"),
                  testing::read_file(ZARN_INSTALL_SCRIPT_PATH))
            << "the carried script is written unchanged";
        // The copy of the installer is compared by size only.
        EXPECT_EQ(fs::file_size(home / "zarn-setup.exe"), fs::file_size(ZARN_SETUP_EXE));
    }

    std::vector<std::string> log_file(fs::path const& home) { return testing::read_lines(home / "logs" / "bootstrap-installer.log"); }

    static RuntimeHost* s_host;
    // A fresh home per test, since the fixture is built anew for each TEST_F.
    TempFolder m_home;
};

RuntimeHost* InstallEndToEnd::s_host = nullptr;

// Builds the milestone list of a clean run. Each stage gets "cancellation allowed", then
// "running", then "succeeded", except windows-bundle-install: cancellation is refused with
// install_reason before it runs and allowed again once it runs. For example, the list starts
// "cancellation allowed", "manifest", "cancellation allowed", "stage windows-bundle-download
// running".
std::vector<std::string> happy_milestones(std::string const& install_root)
{
    std::vector<std::string> expected = {"cancellation allowed", "manifest"};
    for (std::string name : {"windows-bundle-download", "windows-bundle-install", "path", "config-templates",
                             "bootstrap-marker"}) {
        if (name == "windows-bundle-install") {
            expected.push_back(std::string("cancellation refused: ") + install_reason);
            expected.push_back("stage " + name + " running");
            expected.push_back("cancellation allowed");
        } else {
            expected.push_back("cancellation allowed");
            expected.push_back("stage " + name + " running");
        }
        expected.push_back("stage " + name + " succeeded");
    }
    // After all five stages: completion with the install root, then cancellation switched off as
    // the last milestone.
    expected.push_back("complete " + install_root);
    expected.push_back("cancellation off");
    return expected;
}

// Parses stdout line by line without exceptions; a bad line is recorded as a failure but still
// appended as a discarded value, so indices of later events stay aligned.
std::vector<nlohmann::ordered_json> json_lines(std::string const& text)
{
    std::vector<nlohmann::ordered_json> events;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << line;
        events.push_back(parsed);
    }
    return events;
}

TEST_F(InstallEndToEnd, SilentJsonInstallsTheBundleAndPrintsTheHappyPath)
{
    auto setup = silent(m_home.path(), {"--json"});
    ASSERT_EQ(setup->wait(), 0) << setup->err();

    std::string const root = (m_home.path() / "zarn-agent").string();
    auto const events = json_lines(setup->out());
    EXPECT_EQ(describe_milestones(events), happy_milestones(root));

    // Between the milestones: the two host lines, then the manifest call's lines, and every
    // stage's own lines under its label.
    std::string const script = (m_home.path() / "bootstrap-cache" / "install-bundled-v1.ps1").string();
    // Guards the fixed indexing below, including events.size() - 2.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(describe_event(events[1]), "log - stdout: [bootstrap] using bundled install.ps1 at " + script);
    EXPECT_EQ(describe_event(events[2]), "log - stdout: [bootstrap] script " + script + " via bundled");
    // Log lines carrying a stage label before any stage has started must belong to the manifest
    // call; each later one must carry the name of the stage most recently marked running.
    std::string current = "__manifest__";
    for (auto const& event : events) {
        if (event["type"] == "stage" && event["state"] == "running")
            current = event["name"];
        if (event["type"] == "log" && event.contains("stage")) {
            EXPECT_EQ(event["stage"], current) << event.dump();
        }
    }
    for (auto const& event : events) {
        if (event["type"] == "stage" && event["state"] == "succeeded") {
            EXPECT_EQ(event["result"]["ok"], true);
            EXPECT_TRUE(event["durationMs"].is_number_unsigned());
        }
    }
    // The second-to-last event must carry the completion marker, which records only the manifest
    // URL given on the command line.
    EXPECT_EQ(events[events.size() - 2]["marker"], nlohmann::ordered_json({{"runtimeManifestUrl", manifest_url}}));
    expect_populated(m_home.path());
    EXPECT_EQ(setup->err(), "");
}

TEST_F(InstallEndToEnd, SilentReadableInstallPrintsOneLinePerStage)
{
    auto setup = silent(m_home.path());
    ASSERT_EQ(setup->wait(), 0) << setup->err();
    // Durations such as " (1234 ms)" are stripped so the rest of the output can be compared
    // exactly.
    std::string const printed = std::regex_replace(setup->out(), std::regex(R"( \([0-9]+ ms\))"), "");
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
                       "Installation complete: " + (m_home.path() / "zarn-agent").string() + "\n");
    expect_populated(m_home.path());
}

TEST_F(InstallEndToEnd, SecondInstallerOnTheSameHomeIsRefusedAndAnInterruptCancelsTheFirst)
{
    s_host->slow_bundle(512); // the small bundle then takes about 25 s
    // The first installer holds the home folder's lock once its download has started; waiting for
    // that line makes the second start a true collision.
    auto first = silent(m_home.path());
    ASSERT_TRUE(first->wait_for_output([](std::string const& out, std::string const&) {
        return out.find("[1/5] windows-bundle-download: Downloading") != std::string::npos;
    })) << first->err();

    auto second = silent(m_home.path());
    // The refused installer exits 1 with one line on stderr and nothing on stdout.
    EXPECT_EQ(second->wait(), 1);
    EXPECT_EQ(second->out(), "");
    EXPECT_EQ(second->err(), "Installation could not start: Bootstrap is already running\n");

    // SIGINT cancels the throttled download; the run fails at that stage with exit 1 and leaves no
    // zarn-agent folder.
    first->signal(SIGINT);
    EXPECT_EQ(first->wait(), 1);
    EXPECT_THAT(first->out(), HasSubstr("[1/5] windows-bundle-download: failed ("));
    EXPECT_THAT(first->out(), HasSubstr("ms): cancelled by user\n"));
    EXPECT_EQ(first->err(), "cancelling the install ...\n"
                            "Installation failed at windows-bundle-download: cancelled by user\n");
    EXPECT_FALSE(fs::exists(m_home.path() / "zarn-agent"));
}

// The host in its window mode, driven through the loopback shell like the page drives it.
class ShellSession {
public:
    // Starts the installer without --no-silent flags in its window mode, told not to open a
    // browser, and waits up to 120 s for its first full stdout line. That line gives the loopback
    // port and the hex token; the token becomes the access cookie, whose name depends on the port.
    // The event stream is opened here, before any test sends a command.
    explicit ShellSession(std::map<std::string, std::string> env)
        : m_host(ZARN_SETUP_EXE, {"--no-open"}, env)
    {
        bool const up = m_host.wait_for_output(
            [](std::string const& out, std::string const&) { return out.find('\n') != std::string::npos; }, 120s);
        EXPECT_TRUE(up) << m_host.err();
        std::smatch found;
        std::string const out = m_host.out();
        EXPECT_TRUE(std::regex_search(out, found, std::regex(R"(ZARN_SHELL_URL http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))")))
            << out;
        port = static_cast<unsigned short>(std::stoi(found[1]));
        cookie = shell::access_cookie_name(port) + "=" + std::string(found[2]);
        events = std::make_unique<shell::testing::EventStreamClient>(port, cookie);
    }

    ~ShellSession()
    {
        // The event stream is closed before the host is stopped.
        events->close();
        m_host.signal(SIGTERM);
        (void)m_host.wait(30s);
    }

    // {"ok":..., "value"/"error":...} of one command.
    nlohmann::ordered_json call(std::string const& command, std::string const& body = "{}")
    {
        // HTTP/1.1 POST to /ipc/<command>, with the Host, Origin and access cookie the page itself
        // would send. Every reply is expected to be 200; success or failure of the command is in
        // the body's ok field. A body that is not JSON comes back as a discarded value.
        http::request<http::string_body> request(http::verb::post, "/ipc/" + command, 11);
        std::string const host = "127.0.0.1:" + std::to_string(port);
        request.set(http::field::host, host);
        request.set(http::field::cookie, cookie);
        request.set(http::field::origin, "http://" + host);
        request.set(http::field::content_type, "application/json");
        request.body() = body;
        auto const reply = shell::testing::send_request(port, request);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return nlohmann::ordered_json::parse(reply.body, nullptr, false);
    }

    // Reads "bootstrap" events until one matches; every event read is kept in seen.
    bool read_until(std::function<bool(nlohmann::ordered_json const&)> const& done)
    {
        // Blocks on the stream; a missing frame means the stream ended, and the search fails.
        for (;;) {
            auto frame = events->next();
            if (!frame)
                return false;
            auto const data = nlohmann::ordered_json::parse(frame->data);
            // Only "bootstrap" events are kept in seen; all others are skipped.
            if (data["event"] != "bootstrap")
                continue;
            seen.push_back(data["payload"]);
            if (done(seen.back()))
                return true;
        }
    }

    // Polls get_bootstrap_status until running is false and returns its value part; the final
    // event may arrive before the status record has been updated.
    nlohmann::ordered_json wait_for_status()
    {
        nlohmann::ordered_json status;
        EXPECT_TRUE(testing::wait_until([&] {
            status = call("get_bootstrap_status");
            return status["value"]["running"] == false;
        }));
        return status["value"];
    }

    unsigned short port = 0;
    std::string cookie;
    std::unique_ptr<shell::testing::EventStreamClient> events;
    std::vector<nlohmann::ordered_json> seen;

private:
    SpawnedProcess m_host;
};

// The arguments the page sends to start_bootstrap; zarn_home is null, so the home folder comes
// only from ZARN_HOME.
constexpr char const* page_args = R"({"args":{"commit":null,"branch":null,"include_desktop":true,"zarn_home":null}})";

TEST_F(InstallEndToEnd, ShellCommandsInstallAndCompleteTheRunRecord)
{
    ShellSession session(environment(m_home.path()));
    EXPECT_EQ(session.call("get_bootstrap_status")["value"].dump(),
              R"({"running":false,"completed":false,"install_root":null,"last_error":null})");
    EXPECT_EQ(session.call("start_bootstrap", page_args).dump(), R"({"ok":true,"value":null})");
    // First the end of the run, then the cancellation event that, by happy_milestones, follows it.
    ASSERT_TRUE(session.read_until([](auto const& e) { return e["type"] == "complete" || e["type"] == "failed"; }));
    ASSERT_TRUE(session.read_until([](auto const& e) { return e["type"] == "cancellation"; }));

    std::string const root = (m_home.path() / "zarn-agent").string();
    EXPECT_EQ(describe_milestones(session.seen), happy_milestones(root));
    auto const status = session.wait_for_status();
    EXPECT_EQ(status, nlohmann::ordered_json({{"running", false}, {"completed", true}, {"install_root", root}, {"last_error", nullptr}}));
    expect_populated(m_home.path());

    // The success screen's button: the bundle's stand-in desktop program starts.
    fs::permissions(fs::path(root) / "apps/desktop/release/win-unpacked/Zarn.exe", fs::perms::owner_all);
    ASSERT_EQ(session.call("launch_zarn_desktop", nlohmann::ordered_json({{"installRoot", root}}).dump()).dump(),
              R"({"ok":true,"value":null})");
    EXPECT_TRUE(testing::wait_until([&] {
        return fs::exists(fs::path(root) / "apps/desktop/release/win-unpacked/desktop-started.txt");
    })) << "the desktop stand-in writes desktop-started.txt beside itself";
}

TEST_F(InstallEndToEnd, ShellCancelDuringTheDownloadStopsTheRun)
{
    s_host->slow_bundle(512); // the small bundle then takes about 25 s
    ShellSession session(environment(m_home.path()));
    ASSERT_EQ(session.call("start_bootstrap", page_args)["ok"], true);
    ASSERT_TRUE(session.read_until([](auto const& e) {
        return e["type"] == "log" && e.value("stage", "") == "windows-bundle-download";
    }));
    // A value of true means the cancel was accepted at this stage.
    EXPECT_EQ(session.call("cancel_bootstrap").dump(), R"({"ok":true,"value":true})");
    ASSERT_TRUE(session.read_until([](auto const& e) { return e["type"] == "failed"; }));
    ASSERT_TRUE(session.read_until([](auto const& e) { return e["type"] == "cancellation"; }));

    auto const milestones = describe_milestones(session.seen);
    // Only the last three milestones are compared, because the number of milestones before the
    // cancel depends on timing.
    EXPECT_EQ(std::vector<std::string>(milestones.end() - 3, milestones.end()),
              (std::vector<std::string> {"stage windows-bundle-download failed: cancelled by user",
                                         "failed windows-bundle-download: cancelled by user", "cancellation off"}));
    auto const status = session.wait_for_status();
    EXPECT_EQ(status["last_error"], "bootstrap cancelled by user");
    EXPECT_EQ(status["completed"], false);
    // A cancelled run leaves no zarn-agent folder.
    EXPECT_FALSE(fs::exists(m_home.path() / "zarn-agent"));
}

TEST_F(InstallEndToEnd, ShellCancelDuringTheRuntimeSwapIsRefused)
{
    ShellSession session(environment(m_home.path()));
    ASSERT_EQ(session.call("start_bootstrap", page_args)["ok"], true);
    ASSERT_TRUE(session.read_until([](auto const& e) {
        return e["type"] == "stage" && e["name"] == "windows-bundle-install" && e["state"] == "running";
    }));
    // The stage's PowerShell is still starting up: the refusal stands until it has ended.
    EXPECT_EQ(session.call("cancel_bootstrap").dump(), R"({"ok":true,"value":false})");
    ASSERT_TRUE(session.read_until([](auto const& e) { return e["type"] == "complete" || e["type"] == "failed"; }));

    // The refused cancel has no effect: the run completes, and the log file records the ignored
    // request with install_reason.
    EXPECT_EQ(session.seen.back()["type"], "complete");
    EXPECT_EQ(session.wait_for_status()["completed"], true);
    EXPECT_THAT(log_file(m_home.path()),
                Contains(HasSubstr(std::string(" INFO zarn_bootstrap_lib::bootstrap: cancellation ignored at an unsafe "
                                               "boundary reason=\"") +
                                   install_reason + "\"")));
}

} // namespace
} // namespace zarn
