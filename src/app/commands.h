#pragma once

// The host's command table as the page sees it. The four quick commands answer at once on
// the shell's own thread and never touch the run-record lock: the run mode, the log file's
// path, the home folder, and opening the log folder in the file manager. Paths go to the page
// as text, with anything that is not valid Unicode replaced by U+FFFD. The handlers are
// plain functions so that tests call them directly.

#include "app/app_state.h"
#include "shell/window_shell.h"

#include <memory>

namespace zarn::app {

// "install" or "update". Never fails.
shell::CommandReply get_mode(AppState const& state);

// The home folder resolved now + logs + bootstrap-installer.log. Never fails, never looks
// at the disk.
shell::CommandReply get_log_path();

// The home folder resolved now. Never fails.
shell::CommandReply get_zarn_home();

// Asks the shell's opener to show the log folder; null, or the opener's error. Neither
// creates the folder nor logs.
shell::CommandReply open_log_dir(shell::WindowShell& shell);

// Registers the command table with the shell. The handlers share the state.
void register_commands(shell::WindowShell& shell, std::shared_ptr<AppState> state);

} // namespace zarn::app
