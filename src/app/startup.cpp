#include "app/startup.h"

#include "app/commands.h"
#include "app/options.h"
#include "app/unattended.h"
#include "log/log.h"
#include "shell/loopback_shell.h"
#include "shell/window_config.h"

#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <iostream>
#include <vector>

namespace zarn::app {

namespace {

constexpr std::string_view kTarget = "zarn_bootstrap_lib";

void print(std::FILE* stream, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace

LaunchArgs start_up(std::span<std::string const> args)
{
    log::set_up();
    LaunchArgs const launch = read_launch_args(args);
    log::write(log::Level::Info, kTarget, "Zarn installer starting",
               {{"mode", log::Raw {run_mode_name(launch.mode)}}, {"force_setup", launch.force_setup}});
    return launch;
}

void show_main_window(shell::WindowShell& shell)
{
    shell::Window* window = shell.find_window("main");
    if (window == nullptr) {
        log::write(log::Level::Error, kTarget, "main installer window not found; installer UI will not appear");
        return;
    }
    auto shown = window->show();
    if (!shown)
        log::write(log::Level::Error, kTarget, "failed to show main installer window", {{"err", shown.error()}});
}

int run_shell(shell::WindowShell& shell, std::shared_ptr<AppState> state)
{
    register_commands(shell, std::move(state));
    auto status = shell.run(shell::WindowConfig {}, show_main_window);
    if (!status) {
        print(stderr, "error while running Zarn Setup: " + status.error().alternate() + "\n");
        return 1;
    }
    return status.value();
}

int run_application(int argc, char** argv)
{
    std::vector<std::string> const args(argv + (argc > 0 ? 1 : 0), argv + argc);

    auto options = parse_host_options(args);
    if (!options) {
        print(stderr, "zarn-setup: " + options.error().alternate() + "\n\n" + std::string(usage()));
        return 2;
    }
    if (options.value().help) {
        print(stdout, usage());
        return 0;
    }

    LaunchArgs const launch = start_up(args);

    if (options.value().silent) {
        if (launch.mode == RunMode::Update) {
            print(stderr, "zarn-setup: --silent --update: an unattended update is not available yet; start the "
                          "update without --silent\n");
            log::flush(std::chrono::seconds(2));
            return 2;
        }
        UnattendedOptions unattended;
        unattended.format = options.value().json ? shell::ConsoleFormat::Json : shell::ConsoleFormat::Readable;
        unattended.args.zarn_home = options.value().zarn_home;
        unattended.args.runtime_manifest_url = options.value().runtime_manifest_url;
        int const status = run_unattended(unattended, std::cout, std::cerr);
        log::flush(std::chrono::seconds(2));
        return status;
    }

    // The runtime and the shell are never destroyed: when the window closes the process ends
    // at once, and tasks still running on the workers (a run, its output readers) may still
    // use both until then. Script processes are not tied to the host and carry on.
    auto* workers = new boost::asio::thread_pool(2);
    auto state = std::make_shared<AppState>(launch.mode, workers->get_executor());
    shell::LoopbackShellOptions shell_options;
    shell_options.port = options.value().shell_port;
    shell_options.open_browser = options.value().open_browser;
    auto* window_shell = shell::make_loopback_shell(shell_options, workers->get_executor()).release();

    int const status = run_shell(*window_shell, std::move(state));
    // The last records (the window closing) should reach the file; a stuck disk gets a
    // bounded wait, never a hang.
    log::flush(std::chrono::seconds(2));
    return status;
}

} // namespace zarn::app
