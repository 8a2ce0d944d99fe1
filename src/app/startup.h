#pragma once

// The host's entry, from process start to the end of the window shell's event loop: the log
// is set up first, the run mode and force_setup are read from the exact words of the command
// line and written in the start-up record, AppState is created with an empty run-record
// slot, the command table is registered, and the shell runs the installer window, which the
// setup step shows. The host starts no run by itself; the page's commands do. The one
// exception is the unattended mode (--silent, app/unattended.h), which has no window and
// runs the install at once.
//
// run_application wires the production pieces (a two-thread Asio pool as the asynchronous
// runtime, the loopback browser shell); the steps are separate functions so that tests run
// them with a shell of their own.

#include "app/app_state.h"
#include "app/run_mode.h"
#include "shell/window_shell.h"

#include <memory>
#include <span>
#include <string>

namespace zarn::app {

// Start-up steps up to the start-up record: log set-up, run mode and force_setup from args
// (the arguments after the program name), then "Zarn installer starting".
LaunchArgs start_up(std::span<std::string const> args);

// The setup step: show the window labelled "main", logging (never failing) when there is
// none or it cannot be shown.
void show_main_window(shell::WindowShell& shell);

// Registers the commands and runs the shell until the window closes; the loop's exit
// status, or 1 after writing "error while running Zarn Setup: <error>" to standard error
// when the shell cannot run.
int run_shell(shell::WindowShell& shell, std::shared_ptr<AppState> state);

// The whole host; returns the process's exit status.
int run_application(int argc, char** argv);

} // namespace zarn::app
