#pragma once

// The install run: the one task that start_bootstrap starts. It allows cancelling, writes
// the carried script into the script cache, asks the script for its stage manifest and
// refuses anything but the five offline stages, runs each stage in a PowerShell process of
// its own, keeps the window informed through the "bootstrap" event, refuses cancelling while
// the runtime is being replaced (windows-bundle-install), copies the installer into the home
// folder, and finally writes its outcome into the run record. Every decision about success
// and failure of an install is taken here; the script only reports.
//
// A failure anywhere sends at most one "stage" event (state "failed", where a stage was
// running) and one "failed" event, in that order, and ends the run; stages that already
// finished are not undone. Whatever the outcome, the run ends by refusing further cancel
// requests (a "cancellation" event with allowed false), releasing its home folder lock and
// setting the record's running to false with completed, install_root or last_error.
//
// Tests replace three seams of the run (InstallRunSeams): the script writer, the PowerShell
// program and the self-copy. Production leaves them at their defaults.

#include "bootstrap/run_cancellation.h"
#include "install_script/script_kind.h"
#include "platform/file_lock.h"
#include "shell/window_shell.h"
#include "util/error.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zarn::app {
struct AppState;
}

namespace zarn::bootstrap {

// What the page asks an install run for (start_bootstrap's `args`).
struct StartBootstrapArgs {
    std::optional<std::string> runtime_manifest_url; // absent: the pinned release manifest
    bool include_desktop = true;                     // passes -IncludeDesktop to the script
    std::optional<std::string> zarn_home;            // absent: the script finds its home itself

    bool operator==(StartBootstrapArgs const&) const = default;
};

// "https://<official runtime host>/runtime/releases/1.0.6/manifest.json"
std::string pinned_runtime_manifest_url();

// The home folder a run works on: its zarn_home when given, else the home folder resolved
// now. The run's install root is this + zarn-agent, and its lock lives here.
std::filesystem::path run_home_folder(StartBootstrapArgs const& args);

struct InstallRunSeams {
    // Writes the script for a kind at a path (the run always asks for Ps1 at its cache path).
    std::function<Result<void>(ScriptKind, std::filesystem::path const&)> materialize_script;
    // The PowerShell program for every call; absent: located afresh for every call.
    std::optional<std::filesystem::path> powershell;
    // Places the installer copy in the home folder.
    std::function<Result<void>()> self_copy;

    // The production seams: the carried script, the machine's PowerShell, the real self-copy.
    static InstallRunSeams production();
};

// Everything a started run owns. The cancellation state is also in the run record; the home
// folder lock is released at the run's end, under the run-record lock, so that a start
// waiting for that lock finds the folder free once it sees the run ended.
struct InstallRun {
    StartBootstrapArgs args;
    shell::WindowShell* window = nullptr;
    std::shared_ptr<app::AppState> state;
    std::shared_ptr<CancellationState> cancel;
    std::optional<platform::FileLock> home_lock;
    InstallRunSeams seams = InstallRunSeams::production();
};

// Runs the install to its end, run record included. Never throws: an unexpected exception
// inside ends the run as a failure ("install run failed: <what>").
boost::asio::awaitable<void> run_install(InstallRun run);

} // namespace zarn::bootstrap
