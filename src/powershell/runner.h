#pragma once

// The PowerShell runner executes the install script once: it locates PowerShell, starts it
// on the script file with the call's arguments, forwards every output line as it arrives
// (to the window as a "log" event, to the diagnostic log under bootstrap.log, and into the
// captured output), kills the script when the run's cancellation signal fires (only for a
// call that may be cancelled), and returns the captured output with the exit status once
// the process has ended and both streams are read to their end. It knows nothing of
// manifests or frames; callers read those out of the output (bootstrap/stage_protocol.h).
//
// The streams are read side by side: whichever of standard output, standard error and the
// cancellation signal is ready goes next, chosen at random when several are, so neither
// stream can starve the other. Output is UTF-8; a line that is not is a read error. There
// is no time limit anywhere: a call ends when the script does.
//
// A non-zero exit, a kill or a read error is not a failure of the runner; only a script
// that cannot be started, or whose end cannot be awaited, is ("install script invocation
// failed: ...").

#include "bootstrap/cancellation.h"
#include "shell/window_shell.h"
#include "util/error.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::powershell {

struct ScriptInvocation {
    std::filesystem::path script;   // the script file
    std::vector<std::string> args;  // the call's arguments after the fixed PowerShell options
    // The home folder the run was asked to use: set as ZARN_HOME for the script, and its
    // working directory when the folder exists. Absent: ZARN_HOME is left as the host has it.
    std::optional<std::filesystem::path> zarn_home;
    // Attached to every forwarded line: "__manifest__" or the stage name.
    std::optional<std::string> label;
    // Present only when this call may be cancelled.
    std::shared_ptr<bootstrap::CancellationSignal> cancel;
    // Receives the log events; never null.
    shell::WindowShell* window = nullptr;
    // The PowerShell program to run; absent: locate_powershell() at the start of the call.
    // Tests put a stand-in here.
    std::optional<std::filesystem::path> powershell;
};

struct ScriptOutput {
    std::string stdout_text; // every standard-output line, each followed by a line feed
    std::string stderr_text; // the same for standard error
    std::optional<int> exit_code; // none when the process ended without a status (a signal)
    bool cancelled = false;       // the runner killed the process on the cancellation signal
};

// Runs on a strand of the caller's executor (any number of threads); returns after the
// process has ended.
boost::asio::awaitable<Result<ScriptOutput>> run_install_script(ScriptInvocation invocation);

// The arguments PowerShell gets: -NoProfile -ExecutionPolicy Bypass -File <script> <args...>
std::vector<std::string> powershell_arguments(ScriptInvocation const& invocation);

// Where the script runs: zarn_home if it is an existing folder, else the script's folder if
// that exists, else the host's own working directory (empty path).
std::filesystem::path script_working_directory(ScriptInvocation const& invocation);

} // namespace zarn::powershell
