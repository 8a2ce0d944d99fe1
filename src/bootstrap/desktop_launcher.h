#pragma once

// Starting the installed Zarn desktop application after an install or an update. The
// executable is looked for in two fixed places under the install root, in a fixed order
// (apps/desktop/release/win-unpacked/Zarn.exe, then win-arm64-unpacked), and the first one
// that exists at all (a file or a folder) is started detached in its own folder, with no
// arguments; the installer keeps nothing of it and never waits for it. The launch reports
// success 150 milliseconds after the start, a wait on a timer that holds no thread.
//
// Two callers: the launch_zarn_desktop command, which the success screen calls with the
// install root of the "complete" event, and the update run after its last stage. Launches
// share nothing and may overlap.

#include "shell/window_shell.h"
#include "util/error.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>

namespace zarn::bootstrap {

// install root + apps + desktop + release
std::filesystem::path desktop_release_folder(std::filesystem::path const& install_root);

// The two candidates, in the order they are tried.
std::array<std::filesystem::path, 2> desktop_candidates(std::filesystem::path const& install_root);

// The first candidate the file system reports anything at, or the error "Couldn't find a
// built Zarn desktop at <release folder>. ..." naming the release folder.
Result<std::filesystem::path> find_zarn_desktop(std::filesystem::path const& install_root);

// Starts a program detached in a folder; the error is the operating system's message.
using DetachedStarter =
    std::function<Result<void>(std::filesystem::path const& program, std::filesystem::path const& working_directory)>;

// Finds the executable, logs "launching Zarn desktop", starts it detached (an error reads
// "failed to launch <path>: <reason>") and succeeds 150 ms later. Runs on the caller's
// executor. The starter is the platform's unless a test gives its own.
boost::asio::awaitable<Result<void>> launch_zarn_desktop(std::filesystem::path install_root,
                                                         DetachedStarter starter = {});

// Registers the launch_zarn_desktop command: {"installRoot": "<path>"}, null on success.
void register_desktop_command(shell::WindowShell& shell);

} // namespace zarn::bootstrap
