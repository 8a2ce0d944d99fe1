#pragma once

// The unattended mode (zarn-setup --silent): the install run without a window, for
// administrators and tests. The run is started the way the page's start button starts it
// (the same start with the same refusals, "Bootstrap is already running" included) and
// emits its events to a ConsoleShell, which prints them; the process then ends with status 0
// when the run completed and 1 when it did not. An interrupt (Ctrl-C, SIGTERM) asks the run
// to cancel, as the page's cancel button does, and is refused the same way while the runtime
// is being replaced.

#include "bootstrap/install_run.h"
#include "shell/console_shell.h"

#include <ostream>

namespace zarn::app {

struct UnattendedOptions {
    shell::ConsoleFormat format = shell::ConsoleFormat::Readable;
    bootstrap::StartBootstrapArgs args;
};

// Runs one install on the calling thread and returns the process's exit status. Events go to
// out (and the failure line to err) as the format says.
int run_unattended(UnattendedOptions const& options, std::ostream& out, std::ostream& err,
                   bootstrap::InstallRunSeams seams = bootstrap::InstallRunSeams::production());

} // namespace zarn::app
