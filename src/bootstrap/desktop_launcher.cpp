/*
 * Locates the installed desktop executable, starts it, and exposes that as a shell command.
 * find_zarn_desktop tries the two candidates in order and takes the first that exists in any form.
 * launch_zarn_desktop logs, starts the program detached in its own folder through the given or
 * platform starter, then waits 150 ms on a timer before succeeding. The command body reads
 * installRoot and hands it to the launch.
 */
#include "bootstrap/desktop_launcher.h"

#include "log/log.h"
#include "platform/detached_process.h"
#include "platform/path_text.h"
#include "shell/command_args.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <system_error>

namespace zarn::bootstrap {

namespace fs = std::filesystem;

fs::path desktop_release_folder(fs::path const& install_root) { return install_root / "apps" / "desktop" / "release"; }

std::array<fs::path, 2> desktop_candidates(fs::path const& install_root)
{
    // The order is fixed, whatever processor the machine has.
    fs::path const release = desktop_release_folder(install_root);
    // win-unpacked is tried first and win-arm64-unpacked second.
    return {release / "win-unpacked" / "Zarn.exe", release / "win-arm64-unpacked" / "Zarn.exe"};
}

Result<fs::path> find_zarn_desktop(fs::path const& install_root)
{
    for (auto const& candidate : desktop_candidates(install_root)) {
        // Anything at the path counts, a folder too: starting it then fails with a clear error.
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link also counts as present. A
        // candidate whose status query reports an error is skipped.
        if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec)
            return candidate;
    }
    // Reached when neither candidate exists. The message names the release folder, not each
    // candidate.
    return Error("Couldn't find a built Zarn desktop at " + platform::path_text(desktop_release_folder(install_root)) +
                 ". The desktop build step may have been skipped or failed. Run `zarn desktop` from a terminal to "
                 "build and launch it.");
}

boost::asio::awaitable<Result<void>> launch_zarn_desktop(fs::path install_root, DetachedStarter starter)
{
    auto found = find_zarn_desktop(install_root);
    if (!found)
        co_return found.error();
    fs::path const& exe = found.value();
    log::write(log::Level::Info, "zarn_bootstrap_lib::bootstrap", "launching Zarn desktop", {{"exe_path", exe}});

    // An empty starter selects the platform's detached start.
    auto started = starter ? starter(exe, exe.parent_path()) : platform::start_detached(exe, exe.parent_path());
    if (!started)
        co_return started.error().context("failed to launch " + platform::path_text(exe));

    // The timer suspends only this coroutine; the executor's thread stays free.
    boost::asio::steady_timer settle(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(150));
    co_await settle.async_wait(boost::asio::use_awaitable);
    co_return Result<void>();
}

namespace {

boost::asio::awaitable<shell::CommandReply> launch_command_body(nlohmann::ordered_json args)
{
    auto root = shell::string_argument(args, "launch_zarn_desktop", "installRoot");
    // A missing or non-string installRoot returns the argument error unchanged.
    if (!root)
        co_return root.error();
    auto launched = co_await launch_zarn_desktop(platform::path_from_text(root.value()));
    if (!launched)
        co_return launched.error();
    // Success replies with JSON null.
    co_return nlohmann::ordered_json(nullptr);
}

} // namespace

void register_desktop_command(shell::WindowShell& shell)
{
    shell.register_async_command("launch_zarn_desktop",
                                 [](nlohmann::ordered_json args) { return launch_command_body(std::move(args)); });
}

} // namespace zarn::bootstrap
