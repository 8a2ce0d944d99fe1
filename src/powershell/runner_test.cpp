#include "powershell/runner.h"

#include "powershell/locate.h"
#include "testing/fixtures.h"
#include "testing/memory_log.h"
#include "testing/recording_shell.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <thread>

namespace zarn::powershell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::MemoryLog;
using testing::RecordingShell;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The real PowerShell 7 of this machine: on PATH, or where ./run installs it.
fs::path real_pwsh()
{
    PowerShellSearch search = host_powershell_search();
    fs::path found = locate_powershell(search);
    if (found != "powershell.exe")
        return found;
    char const* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/root") / ".dotnet" / "tools" / "pwsh";
}

// Runs the invocation to its end on an event loop of two threads, as the host does.
Result<ScriptOutput> run(ScriptInvocation invocation)
{
    asio::io_context io;
    std::optional<Result<ScriptOutput>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { result.emplace(co_await run_install_script(std::move(invocation))); },
        [](std::exception_ptr e) {
            if (e)
                std::rethrow_exception(e);
        });
    std::thread helper([&] { io.run(); });
    io.run();
    helper.join();
    return std::move(*result);
}

// The "log" payloads the shell received, as (stream, line) pairs.
std::vector<std::pair<std::string, std::string>> log_events(RecordingShell const& shell)
{
    std::vector<std::pair<std::string, std::string>> lines;
    for (auto const& payload : shell.payloads()) {
        if (payload.at("type") == "log")
            lines.emplace_back(payload.at("stream"), payload.at("line"));
    }
    return lines;
}

class Runner : public ::testing::Test {
protected:
    // A PowerShell script in the temporary folder.
    fs::path ps1(std::string const& text)
    {
        fs::path path = m_root / ("script-" + std::to_string(++m_scripts) + ".ps1");
        write_file(path, text);
        return path;
    }

    // A /bin/sh script run through a stand-in for PowerShell that checks the fixed options
    // and hands the rest to sh: for the stream mechanics, without PowerShell's start-up time.
    fs::path sh(std::string const& text) { return ps1(text); }

    ScriptInvocation invocation(fs::path script, fs::path program)
    {
        ScriptInvocation call;
        call.script = std::move(script);
        call.window = &m_shell;
        call.powershell = std::move(program);
        return call;
    }

    fs::path shell_stand_in()
    {
        fs::path path = m_root / "fake-powershell";
        if (!fs::exists(path)) {
            write_file(path, "#!/bin/sh\n"
                             "[ \"$1 $2 $3 $4\" = '-NoProfile -ExecutionPolicy Bypass -File' ] || exit 99\n"
                             "shift 4\n"
                             "exec /bin/sh \"$@\"\n");
            fs::permissions(path, fs::perms::owner_all);
        }
        return path;
    }

    TempFolder m_root;
    RecordingShell m_shell;
    MemoryLog m_log;
    int m_scripts = 0;
};

TEST_F(Runner, forwards_both_streams_and_sets_the_scripts_environment_and_folder)
{
    fs::path home = m_root / "home";
    fs::create_directories(home);
    auto call = invocation(ps1("[Console]::Out.Write(\"first`r`n\")\n"
                               "[Console]::Error.WriteLine('warn one')\n"
                               "[Console]::Out.WriteLine('home=' + $env:ZARN_HOME)\n"
                               "[Console]::Out.WriteLine('cwd=' + (Get-Location).Path)\n"
                               "[Console]::Out.WriteLine('args=' + ($args -join '|'))\n"
                               "[Console]::Error.WriteLine('warn two')\n"
                               "[Console]::Out.WriteLine('中文 ✓')\n"
                               "exit 3\n"),
                           real_pwsh());
    call.args = {"-Stage", "path", "two words"};
    call.zarn_home = home;
    call.label = "path";

    auto result = run(call);
    ASSERT_TRUE(result.ok()) << result.error().alternate();
    ScriptOutput const& output = result.value();
    EXPECT_EQ(output.stdout_text, "first\nhome=" + home.string() + "\ncwd=" + home.string()
                                      + "\nargs=-Stage|path|two words\n中文 ✓\n");
    EXPECT_EQ(output.stderr_text, "warn one\nwarn two\n");
    EXPECT_EQ(output.exit_code, 3);
    EXPECT_FALSE(output.cancelled);

    // Every line reached the window with the label, in the order of its own stream.
    std::vector<std::string> out_lines, err_lines;
    for (auto const& payload : m_shell.payloads()) {
        EXPECT_EQ(payload.at("stage"), "path");
        (payload.at("stream") == "stdout" ? out_lines : err_lines).push_back(payload.at("line"));
    }
    EXPECT_EQ(out_lines, testing::split_lines(output.stdout_text));
    EXPECT_EQ(err_lines, testing::split_lines(output.stderr_text));

    auto log = m_log.lines();
    EXPECT_THAT(log, ::testing::Contains(R"( INFO bootstrap.log: first stage="path")"));
    EXPECT_THAT(log, ::testing::Contains(R"( WARN bootstrap.log: stderr: warn two stage="path")"));
}

TEST_F(Runner, reads_on_after_an_invalid_line_on_standard_output)
{
    auto call = invocation(ps1("$out = [Console]::OpenStandardOutput()\n"
                               "$bytes = [byte[]](0x61, 0x0a, 0xff, 0xfe, 0x0a, 0x62, 0x0a, 0x63, 0xc3, 0x0a, 0x64, 0x0a)\n"
                               "$out.Write($bytes, 0, $bytes.Length)\n"
                               "$out.Flush()\n"
                               "[Console]::Error.WriteLine('after')\n"),
                           real_pwsh());
    auto result = run(call);
    ASSERT_TRUE(result.ok()) << result.error().alternate();
    // "a" in the loop, then the read error ends the loop; the drain takes "b", meets the
    // second invalid line and ends standard output without a word; standard error follows.
    EXPECT_EQ(result.value().stdout_text, "a\nb\n");
    EXPECT_EQ(result.value().stderr_text, "after\n");
    EXPECT_EQ(result.value().exit_code, 0);
    auto log = m_log.lines();
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         " WARN zarn_bootstrap_lib::powershell: stdout read error: stream did not contain valid UTF-8"),
              1);
    // Each stream's lines reach the window in order; how the two interleave is chance.
    std::vector<std::string> out, err;
    for (auto const& [stream, line] : log_events(m_shell))
        (stream == "stdout" ? out : err).push_back(line);
    EXPECT_THAT(out, ElementsAre("a", "b"));
    EXPECT_THAT(err, ElementsAre("after"));
}

TEST_F(Runner, keeps_every_line_of_a_flood_on_both_streams)
{
    // More than a pipe holds on each stream, written stream after stream: a runner that
    // read only one stream at a time would leave the script blocked on the other.
    auto call = invocation(ps1("$lines = [string]::Join(\"`n\", (1..15000)) + \"`n\"\n"
                               "[Console]::Error.Write($lines)\n"
                               "[Console]::Out.Write($lines)\n"
                               "[Console]::Error.Write($lines)\n"),
                           real_pwsh());
    auto result = run(call);
    ASSERT_TRUE(result.ok()) << result.error().alternate();
    auto out = testing::split_lines(result.value().stdout_text);
    auto err = testing::split_lines(result.value().stderr_text);
    ASSERT_EQ(out.size(), 15000u);
    ASSERT_EQ(err.size(), 30000u);
    EXPECT_EQ(out.front(), "1");
    EXPECT_EQ(out.back(), "15000");
    EXPECT_EQ(err[15000], "1");
    EXPECT_EQ(log_events(m_shell).size(), 45000u);
}

TEST_F(Runner, kills_on_cancellation_and_still_forwards_the_lines_already_read)
{
    auto cancel = std::make_shared<bootstrap::CancellationSignal>();
    m_shell.on_emit([&](nlohmann::ordered_json const&) { cancel->request(); });
    auto call = invocation(ps1("[Console]::Out.Write([string]::Join(\"`n\", (1..2000)) + \"`n\")\n"
                               "[Console]::Out.Flush()\n"
                               "Start-Sleep -Seconds 120\n"
                               "[Console]::Out.WriteLine('never')\n"),
                           real_pwsh());
    call.cancel = cancel;
    call.label = "windows-bundle-download";

    auto result = run(call);
    ASSERT_TRUE(result.ok()) << result.error().alternate();
    ScriptOutput const& output = result.value();
    EXPECT_TRUE(output.cancelled);
    // Killed by a signal: no exit status on POSIX.
    EXPECT_EQ(output.exit_code, std::nullopt);
    // The kill may catch the script in the middle of its write: the last line read can be
    // cut short, every line before it is whole and in order.
    auto lines = testing::split_lines(output.stdout_text);
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        ASSERT_EQ(lines[i], std::to_string(i + 1));
    EXPECT_EQ(std::to_string(lines.size()).rfind(lines.back(), 0), 0u) << lines.back();
    EXPECT_EQ(log_events(m_shell).size(), lines.size());

    // Lines read before the kill were forwarded after it.
    auto log = m_log.lines();
    auto kill = std::find(log.begin(), log.end(), " WARN zarn_bootstrap_lib::powershell: cancellation received \u2014 killing child");
    ASSERT_NE(kill, log.end());
    EXPECT_TRUE(std::any_of(kill, log.end(), [](std::string const& line) {
        return line.rfind(" INFO bootstrap.log: ", 0) == 0;
    }));
}

TEST_F(Runner, cannot_be_stopped_without_a_cancellation_receiver)
{
    bootstrap::CancellationSignal run_signal;
    m_shell.on_emit([&](nlohmann::ordered_json const&) { run_signal.request(); });
    auto call = invocation(ps1("[Console]::Out.WriteLine('started')\n"
                               "Start-Sleep -Milliseconds 700\n"
                               "[Console]::Out.WriteLine('finished')\n"),
                           real_pwsh());
    auto result = run(call);
    ASSERT_TRUE(result.ok()) << result.error().alternate();
    EXPECT_TRUE(run_signal.requested());
    EXPECT_FALSE(result.value().cancelled);
    EXPECT_EQ(result.value().stdout_text, "started\nfinished\n");
    EXPECT_EQ(result.value().exit_code, 0);
}

TEST_F(Runner, reports_a_powershell_that_cannot_be_started_naming_its_path)
{
    // Nothing found anywhere: the bare name is left to process creation, which fails.
    PowerShellSearch nowhere;
    nowhere.variable = [](char const*) { return std::optional<std::string>(); };
    nowhere.is_program = [](fs::path const&) { return false; };
    fs::path script = ps1("exit 0\n");
    auto result = run(invocation(script, locate_powershell(nowhere)));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().alternate(),
              "install script invocation failed: spawning " + script.string() + " via powershell.exe: No such file or directory");
    EXPECT_THAT(m_log.lines(), ::testing::Contains(HasSubstr(
                                   "ERROR zarn_bootstrap_lib::bootstrap: install script invocation failed e=Error { message: \"spawning ")));
    EXPECT_TRUE(log_events(m_shell).empty());
}

TEST_F(Runner, keeps_reading_standard_output_after_standard_error_closes_without_spinning)
{
    auto call = invocation(sh("echo early >&2\n"
                              "exec 2>&-\n"
                              "i=0\n"
                              "while [ $i -lt 8 ]; do echo line$i; sleep 0.1; i=$((i+1)); done\n"),
                           shell_stand_in());
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    auto result = run(call);
    ::getrusage(RUSAGE_SELF, &after);
    ASSERT_TRUE(result.ok()) << result.error().alternate();
    EXPECT_EQ(result.value().stdout_text, "line0\nline1\nline2\nline3\nline4\nline5\nline6\nline7\n");
    EXPECT_EQ(result.value().stderr_text, "early\n");
    // The script runs for 0.8 s; a runner polling the closed stream would burn about as
    // much CPU. Waiting for standard output costs next to nothing.
    auto cpu_ms = [](rusage const& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000;
    };
    EXPECT_LT(cpu_ms(after) - cpu_ms(before), 400);
}

TEST_F(Runner, takes_lines_from_both_streams_when_both_are_always_ready)
{
    // Two endless floods: the choice between ready streams must let standard error through
    // while standard output never runs dry, and the other way round.
    auto call = invocation(sh("seq 1 20000 >&2 &\n"
                              "seq 1 20000\n"
                              "wait\n"),
                           shell_stand_in());
    auto result = run(call);
    ASSERT_TRUE(result.ok()) << result.error().alternate();
    ASSERT_EQ(testing::split_lines(result.value().stdout_text).size(), 20000u);
    ASSERT_EQ(testing::split_lines(result.value().stderr_text).size(), 20000u);
    // The window saw the two streams interleaved, not one after the other.
    auto events = log_events(m_shell);
    auto first_err = std::find_if(events.begin(), events.end(), [](auto const& e) { return e.first == "stderr"; });
    auto last_out = std::find_if(events.rbegin(), events.rend(), [](auto const& e) { return e.first == "stdout"; });
    EXPECT_LT(first_err - events.begin(), events.rend() - last_out - 1);
}

TEST_F(Runner, races_its_sources_safely_on_an_event_loop_of_several_threads)
{
    // Every round races both streams and the cancellation signal; the host's event loop has
    // two threads. A runner that let the racing reads run on both threads at once corrupted
    // the race's cancellation state now and then (a crash, or a run that never ended).
    auto cancel = std::make_shared<bootstrap::CancellationSignal>();
    for (int round = 0; round < 20; ++round) {
        RecordingShell shell;
        auto call = invocation(sh("seq 1 3000 >&2 &\n"
                                  "seq 1 3000\n"
                                  "wait\n"),
                               shell_stand_in());
        call.window = &shell;
        call.cancel = cancel;
        auto result = run(call);
        ASSERT_TRUE(result.ok()) << result.error().alternate();
        ASSERT_EQ(testing::split_lines(result.value().stdout_text).size(), 3000u) << "round " << round;
        ASSERT_EQ(testing::split_lines(result.value().stderr_text).size(), 3000u) << "round " << round;
    }
}

TEST_F(Runner, chooses_the_working_folder_and_zarn_home_as_given)
{
    struct Case {
        char const* what;
        std::optional<fs::path> zarn_home;
        std::optional<std::string> host_zarn_home;
        std::string expected;
    };
    fs::path existing = m_root / "existing-home";
    fs::create_directories(existing);
    fs::path missing = m_root / "not-yet";
    fs::path script = sh("echo \"home=${ZARN_HOME-unset} cwd=$(pwd)\"\n");
    Case const cases[] = {
        {"existing home", existing, std::nullopt, "home=" + existing.string() + " cwd=" + existing.string()},
        {"home not created yet", missing, std::nullopt, "home=" + missing.string() + " cwd=" + m_root.path().string()},
        {"no home given keeps the host's", std::nullopt, "/host/home", "home=/host/home cwd=" + m_root.path().string()},
        {"no home given and none set", std::nullopt, std::nullopt, "home=unset cwd=" + m_root.path().string()},
    };
    for (auto const& c : cases) {
        ScopedEnv host("ZARN_HOME", c.host_zarn_home);
        auto call = invocation(script, shell_stand_in());
        call.zarn_home = c.zarn_home;
        auto result = run(call);
        ASSERT_TRUE(result.ok()) << c.what << ": " << result.error().alternate();
        EXPECT_EQ(result.value().stdout_text, c.expected + "\n") << c.what;
        EXPECT_FALSE(fs::exists(missing)) << c.what;
    }
}

TEST_F(Runner, reads_the_last_line_without_a_line_feed_and_one_carriage_return_only)
{
    auto call = invocation(sh("printf 'a\\r\\r\\nb\\r\\n\\nlast'\n"), shell_stand_in());
    call.label = "__manifest__";
    auto result = run(call);
    ASSERT_TRUE(result.ok()) << result.error().alternate();
    EXPECT_EQ(result.value().stdout_text, "a\r\nb\n\nlast\n");
    EXPECT_EQ(m_shell.payloads().front().dump(),
              R"({"type":"log","stage":"__manifest__","line":"a\r","stream":"stdout"})");
}

TEST(ScriptArguments, put_the_fixed_options_before_the_calls_own)
{
    ScriptInvocation call;
    call.script = "/h/bootstrap-cache/install-bundled-v1.ps1";
    call.args = {"-Manifest", "-RuntimeManifestUrl", "https://localhost/runtime/releases/1.0.6/manifest.json"};
    EXPECT_THAT(powershell_arguments(call),
                ElementsAre("-NoProfile", "-ExecutionPolicy", "Bypass", "-File", "/h/bootstrap-cache/install-bundled-v1.ps1",
                            "-Manifest", "-RuntimeManifestUrl", "https://localhost/runtime/releases/1.0.6/manifest.json"));
}

} // namespace
} // namespace zarn::powershell
