#pragma once

// The three commands through which the window drives the install run: start_bootstrap
// starts it in the background, cancel_bootstrap asks it to stop, get_bootstrap_status
// reports how the current or last run stands. They share the run record in AppState and
// take its lock before the run's cancellation lock, never the other way round.
//
// A start is refused with "Bootstrap is already running" while a run (install or update) of
// this process is under way, and also while another installer process works on the same home
// folder (it holds the folder's lock, home_lock.h). A cancel is obeyed only while the run
// allows it; a refusal changes nothing and is not remembered.
//
// The command bodies are plain coroutines over AppState, so tests call them directly; the
// unattended mode uses prepare_install_run and awaits the run itself instead of leaving it in
// the background.

#include "app/app_state.h"
#include "bootstrap/install_run.h"
#include "shell/window_shell.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>

namespace zarn::bootstrap {

inline constexpr std::string_view already_running_text = "Bootstrap is already running";

// start_bootstrap's `args` (other members, such as commit and branch, are ignored); the
// shell's argument error when `args` is missing or a member has the wrong JSON type.
Result<StartBootstrapArgs> read_start_bootstrap_args(nlohmann::ordered_json const& command_args);

// Refuses when a run is under way here or the run's home folder is locked by another
// process; otherwise puts a fresh running record with a fresh cancellation state into the
// slot and gives the run, ready to go, with the home folder lock in it.
boost::asio::awaitable<Result<InstallRun>> prepare_install_run(std::shared_ptr<app::AppState> state,
                                                               shell::WindowShell& window, StartBootstrapArgs args,
                                                               InstallRunSeams seams);

// prepare_install_run, then the run as a background task on the caller's executor; null.
boost::asio::awaitable<shell::CommandReply> start_bootstrap(std::shared_ptr<app::AppState> state,
                                                            shell::WindowShell& window, StartBootstrapArgs args,
                                                            InstallRunSeams seams = InstallRunSeams::production());

// True when the request was accepted (the running script is killed if it may be); false
// with no run, after the run, or while the run refuses cancelling.
boost::asio::awaitable<bool> cancel_bootstrap(app::AppState& state);

// {"running", "completed", "install_root", "last_error"}, in this order.
boost::asio::awaitable<nlohmann::ordered_json> get_bootstrap_status(app::AppState& state);

// Registers start_bootstrap, cancel_bootstrap and get_bootstrap_status as asynchronous
// commands of the shell.
void register_install_commands(shell::WindowShell& shell, std::shared_ptr<app::AppState> state);

} // namespace zarn::bootstrap
