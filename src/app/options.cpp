#include "app/options.h"

#include <charconv>

namespace zarn::app {

namespace {

std::optional<unsigned short> parse_port(std::string_view text)
{
    unsigned value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<unsigned short>(value);
}

} // namespace

Result<HostOptions> parse_host_options(std::span<std::string const> args)
{
    HostOptions options;
    constexpr std::string_view port_prefix = "--shell-port=";
    for (std::string_view const arg : args) {
        if (arg == "--no-open") {
            options.open_browser = false;
        } else if (arg == "--help") {
            options.help = true;
        } else if (arg.starts_with(port_prefix)) {
            std::string_view const value = arg.substr(port_prefix.size());
            auto port = parse_port(value);
            if (!port)
                return Error("--shell-port expects a port number from 1 to 65535, got \"" + std::string(value) +
                             "\"");
            options.shell_port = port;
        }
    }
    return options;
}

std::string_view usage()
{
    return "Usage: zarn-setup [--update] [--repair | --reinstall] [--no-open] [--shell-port=N] [--help]\n"
           "\n"
           "  --update         update the installed Zarn (started by Zarn itself)\n"
           "  --repair, --reinstall\n"
           "                   noted in the log; the wizard installs as usual\n"
           "  --no-open        do not open the installer page in a browser; only print its address\n"
           "  --shell-port=N   serve the installer page on 127.0.0.1 port N (default: any free port)\n"
           "  --help           show this text\n"
           "\n"
           "Environment: ZARN_HOME (home folder), ZARN_BOOTSTRAP_LOG (log filter, default \"info\").\n";
}

} // namespace zarn::app
