#pragma once

// The host's own command-line options, read in this one place. They shape how this host
// runs (which shell port, whether to open a browser, or no window at all with --silent) and
// never the run mode or force_setup, which come only from the three exact words of
// run_mode.h. Arguments that are not options of this host are ignored, as the installer
// ignores every argument it does not know; only the unattended mode refuses an unknown
// "--" option, so that a mistyped one cannot change where it installs unnoticed.
//
// The unattended mode (--silent) runs the install without a window, for administrators and
// tests. --json, --zarn-home=PATH and --runtime-manifest-url=URL belong to it and are refused
// without it: --zarn-home and --runtime-manifest-url fill the run's arguments the way the
// page's start button would.

#include "util/error.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarn::app {

struct HostOptions {
    bool open_browser = true;                 // --no-open: only print the window's address
    std::optional<unsigned short> shell_port; // --shell-port=N; default: any free port
    bool help = false;                        // --help: print the usage and exit

    bool silent = false;                             // --silent: no window, run the install now
    bool json = false;                               // --json: the run's events as JSON lines
    std::optional<std::string> zarn_home;            // --zarn-home=PATH: the run's home folder
    std::optional<std::string> runtime_manifest_url; // --runtime-manifest-url=URL
};

// args: the process arguments after the program name. Fails on a malformed value of one of
// these options, or an unknown "--" option with --silent, with a message that names it.
Result<HostOptions> parse_host_options(std::span<std::string const> args);

// The text --help prints.
std::string_view usage();

} // namespace zarn::app
