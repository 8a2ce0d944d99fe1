/*
 * Parses the host's own command-line options in one pass over the arguments, then checks how they
 * combine. Known flags set fields, and the three prefixed options take the text after '='. The
 * first unknown '--' argument that is not a run-mode word is remembered. After the pass, an
 * unknown option is refused with --silent, and --json, --zarn-home or --runtime-manifest-url are
 * refused without it; --help skips both checks. A later prefixed option overwrites an earlier one.
 */
#include "app/options.h"

#include <charconv>

namespace zarn::app {

namespace {

std::optional<unsigned short> parse_port(std::string_view text)
{
    // from_chars must consume the whole text and give 1 to 65535. "80x" stops early; " 80", "-1"
    // and "" do not parse; "0" and "65536" fail the range check. Parsing into unsigned before
    // narrowing keeps 65536 from wrapping to 0.
    unsigned value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<unsigned short>(value);
}

// The words that choose the run mode and force_setup (run_mode.h), which are not this host's
// options but belong on its command line all the same.
bool is_run_mode_word(std::string_view arg)
{
    return arg == "--update" || arg == "--repair" || arg == "--reinstall";
}

} // namespace

Result<HostOptions> parse_host_options(std::span<std::string const> args)
{
    HostOptions options;
    std::optional<std::string_view> unknown_option;
    constexpr std::string_view port_prefix = "--shell-port=";
    constexpr std::string_view home_prefix = "--zarn-home=";
    constexpr std::string_view url_prefix = "--runtime-manifest-url=";
    for (std::string_view const arg : args) {
        if (arg == "--no-open") {
            options.open_browser = false;
        } else if (arg == "--help") {
            options.help = true;
        } else if (arg == "--silent") {
            options.silent = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg.starts_with(home_prefix)) {
            // An empty value fails at once, inside the pass, before the mode checks, so it is
            // refused with or without --silent.
            if (arg.size() == home_prefix.size())
                return Error("--zarn-home expects a folder path, got nothing");
            options.zarn_home = std::string(arg.substr(home_prefix.size()));
        } else if (arg.starts_with(url_prefix)) {
            if (arg.size() == url_prefix.size())
                return Error("--runtime-manifest-url expects an https address, got nothing");
            options.runtime_manifest_url = std::string(arg.substr(url_prefix.size()));
        } else if (arg.starts_with(port_prefix)) {
            // The port is checked as soon as it is seen, and the last valid one wins:
            // --shell-port=1 then --shell-port=65535 gives 65535.
            std::string_view const value = arg.substr(port_prefix.size());
            auto port = parse_port(value);
            if (!port)
                return Error("--shell-port expects a port number from 1 to 65535, got \"" + std::string(value) +
                             "\"");
            options.shell_port = port;
        } else if (arg.starts_with("--") && !is_run_mode_word(arg) && !unknown_option) {
            unknown_option = arg;
        }
    }
    // The window ignores what it does not know, as the installer always has; an unattended
    // install refuses it, since a mistyped --zarn-home would otherwise install somewhere else
    // without a word.
    if (options.silent && !options.help && unknown_option)
        return Error("unknown option " + std::string(*unknown_option) + " for an unattended install (see --help)");
    // --help skips this check, so "--json --help" still succeeds. The ternary names the first one
    // set of --json, --zarn-home and --runtime-manifest-url, in that fixed order rather than
    // command-line order.
    if (!options.silent && !options.help) {
        char const* unattended_only = options.json                 ? "--json"
                                      : options.zarn_home            ? "--zarn-home"
                                      : options.runtime_manifest_url ? "--runtime-manifest-url"
                                                                     : nullptr;
        if (unattended_only != nullptr)
            return Error(std::string(unattended_only) + " applies only to an unattended install: add --silent");
    }
    return options;
}

std::string_view usage()
{
    return "Usage: zarn-setup [--update] [--repair | --reinstall] [--no-open] [--shell-port=N]\n"
           "       zarn-setup --silent [--json] [--zarn-home=PATH] [--runtime-manifest-url=URL]\n"
           "       zarn-setup --help\n"
           "\n"
           "  --update         update the installed Zarn (started by Zarn itself)\n"
           "  --repair, --reinstall\n"
           "                   noted in the log; the wizard installs as usual\n"
           "  --no-open        do not open the installer page in a browser; only print its address\n"
           "  --shell-port=N   serve the installer page on 127.0.0.1 port N (default: any free port)\n"
           "  --help           show this text\n"
           "\n"
           "Unattended install (no window):\n"
           "  --silent         install now; one line per stage on standard output, the failure on\n"
           "                   standard error; exit status 0 when installed, 1 when not.\n"
           "                   Ctrl-C cancels, except while the runtime is being replaced.\n"
           "                   An option it does not know is refused (the window ignores it).\n"
           "  --json           with --silent: every progress event as one JSON line instead\n"
           "  --zarn-home=PATH with --silent: install into PATH (its zarn-agent folder). The log,\n"
           "                   the script cache and the installer copy stay in the home folder of\n"
           "                   ZARN_HOME (or the default); set ZARN_HOME too to keep all in PATH.\n"
           "  --runtime-manifest-url=URL\n"
           "                   with --silent: install the release this runtime manifest names\n"
           "                   (default: the pinned release 1.0.6 on the official runtime host)\n"
           "\n"
           "Environment: ZARN_HOME (home folder), ZARN_BOOTSTRAP_LOG (log filter, default \"info\").\n";
}

} // namespace zarn::app
