#pragma once

// The run mode and the repair flag come from three exact, case-sensitive words among the
// arguments after the program name: "--update" selects the update mode, "--repair" and
// "--reinstall" set force_setup, which only shows in the start-up log record. Anything else
// ("--Update", "--update=yes", the host's own options) does not count. The mode is fixed
// for the life of the process.

#include <span>
#include <string>
#include <string_view>

namespace zarn::app {

enum class RunMode { Install, Update };

struct LaunchArgs {
    RunMode mode = RunMode::Install;
    bool force_setup = false;
};

// args: the process arguments after the program name.
LaunchArgs read_launch_args(std::span<std::string const> args);

// "Install" / "Update": the name written in the log.
std::string_view run_mode_name(RunMode mode);

// "install" / "update": the answer of get_mode.
std::string_view run_mode_reply(RunMode mode);

} // namespace zarn::app
