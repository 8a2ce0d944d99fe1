// Forwarding throughput of the PowerShell runner: a script prints 1,000,000 lines and the
// runner sends each one to the window (a shell that serialises every payload, as real
// shells do), to the diagnostic log (the real bounded writer and a file on disk) and into
// the captured output. The baseline is the same script with its output going to /dev/null;
// tools/bench/runner.sh prints the ratio of the two.
//
// Two producers: /bin/sh with seq (fast, so the figure is the host's), and PowerShell 7
// writing the same lines (the real engine's way of printing, start-up included).

#include "log/logger.h"
#include "powershell/locate.h"
#include "powershell/runner.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zarn;

constexpr int line_count = 1'000'000;

// Serialises each payload the way a window shell does before queueing it, and keeps count.
class SerialisingShell final : public shell::WindowShell {
public:
    void register_command(std::string, shell::SyncCommand) override {}
    void register_async_command(std::string, shell::AsyncCommand) override {}
    Result<void> emit(std::string_view, nlohmann::ordered_json const& payload) override
    {
        m_bytes += payload.dump().size();
        ++m_events;
        return {};
    }
    Result<void> open_path(fs::path const&) override { return {}; }
    shell::Window* find_window(std::string_view) override { return nullptr; }
    Result<int> run(shell::WindowConfig const&, std::function<void(shell::WindowShell&)>) override { return 0; }

    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<std::uint64_t> m_events{0};
};

struct Workspace {
    Workspace()
    {
        folder = fs::temp_directory_path() / ("zarn-runner-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        stand_in = folder / "fake-powershell";
        std::ofstream(stand_in) << "#!/bin/sh\nshift 4\nexec /bin/sh \"$@\"\n";
        fs::permissions(stand_in, fs::perms::owner_all);
        sh_script = folder / "flood.sh";
        std::ofstream(sh_script) << "seq 1 " << line_count << "\n";
        ps1_script = folder / "flood.ps1";
        std::ofstream(ps1_script) << "$text = [string]::Join(\"`n\", (1.." << line_count << ")) + \"`n\"\n"
                                  << "[Console]::Out.Write($text)\n";
        pwsh = powershell::locate_powershell();
        if (pwsh == "powershell.exe") {
            char const* home = std::getenv("HOME");
            pwsh = fs::path(home != nullptr ? home : "/root") / ".dotnet" / "tools" / "pwsh";
        }
    }
    ~Workspace()
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path folder, stand_in, sh_script, ps1_script, pwsh;
};

Workspace& workspace()
{
    static Workspace instance;
    return instance;
}

// Whether the producer is /bin/sh (0) or PowerShell (1).
std::pair<fs::path, fs::path> producer(benchmark::State const& state)
{
    auto& w = workspace();
    return state.range(0) == 0 ? std::pair{w.stand_in, w.sh_script} : std::pair{w.pwsh, w.ps1_script};
}

void forward_lines(benchmark::State& state)
{
    auto [program, script] = producer(state);
    fs::path log_file = workspace().folder / "bootstrap-installer.log";
    auto sink = log::FileSink::open(log_file);
    if (!sink) {
        state.SkipWithError(sink.error().alternate().c_str());
        return;
    }
    auto logger = std::make_unique<log::Logger>(log::Filter(), std::move(sink).value());
    log::Logger* installed = logger.get();
    log::install(std::move(logger));

    SerialisingShell shell;
    std::uint64_t captured = 0;
    for (auto _ : state) {
        powershell::ScriptInvocation call;
        call.script = script;
        call.window = &shell;
        call.powershell = program;
        call.label = "windows-bundle-download";
        asio::io_context io;
        std::optional<Result<powershell::ScriptOutput>> result;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> { result.emplace(co_await powershell::run_install_script(call)); },
            [](std::exception_ptr e) {
                if (e)
                    std::rethrow_exception(e);
            });
        io.run();
        if (!result->ok()) {
            state.SkipWithError(result->error().alternate().c_str());
            break;
        }
        captured = result->value().stdout_text.size();
    }
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(line_count) * state.iterations(),
                                                       benchmark::Counter::kIsRate);
    state.counters["captured_bytes"] = static_cast<double>(captured);
    state.counters["events"] = static_cast<double>(shell.m_events.load()) / static_cast<double>(state.iterations());
    state.counters["log_lines_dropped"] = static_cast<double>(installed->writer().dropped());
    log::flush(std::chrono::seconds(60));
    log::install(nullptr);
}

void to_dev_null(benchmark::State& state)
{
    auto [program, script] = producer(state);
    std::string command = "'" + program.string() + "' -NoProfile -ExecutionPolicy Bypass -File '" + script.string()
        + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the script failed");
            break;
        }
    }
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(line_count) * state.iterations(),
                                                       benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(forward_lines)->Name("Runner/forward")->Arg(0)->Arg(1)->ArgName("pwsh")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(to_dev_null)->Name("Runner/dev_null")->Arg(0)->Arg(1)->ArgName("pwsh")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
