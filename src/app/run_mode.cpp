/*
 * Reads the run mode and force_setup by exact whole-argument matches, and maps each mode to its
 * log name and its get_mode reply.
 */
#include "app/run_mode.h"

#include <algorithm>

namespace zarn::app {

LaunchArgs read_launch_args(std::span<std::string const> args)
{
    // Compares whole elements, so "--update=yes" or "--update " never count.
    auto has = [&](std::string_view word) { return std::ranges::find(args, word) != args.end(); };
    LaunchArgs launch;
    launch.mode = has("--update") ? RunMode::Update : RunMode::Install;
    launch.force_setup = has("--repair") || has("--reinstall");
    return launch;
}

std::string_view run_mode_name(RunMode mode) { return mode == RunMode::Update ? "Update" : "Install"; }

std::string_view run_mode_reply(RunMode mode) { return mode == RunMode::Update ? "update" : "install"; }

} // namespace zarn::app
