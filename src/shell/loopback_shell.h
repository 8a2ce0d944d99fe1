#pragma once

// LoopbackShell is the window shell that needs no native window: an HTTP server on
// 127.0.0.1 that serves the carried page, answers the page's commands and streams the
// host's events to it (docs/ipc.md), with the user's browser as the window. run() listens,
// creates the configured window (virtual and hidden) and runs setup; showing the window
// prints one line "ZARN_SHELL_URL <address>" and, unless told not to, opens the address in
// the default browser. The address carries a per-process secret that the browser trades for
// a cookie; nothing is served without it. The window counts as closed once the page's event
// stream has been gone for idle_close with no new one (a reload reconnects well within it),
// but only after a page has connected at all; run() then returns 0. SIGINT and SIGTERM end
// run() too, with 128 + the signal's number.
//
// Threads and ownership: run() turns the calling thread into the shell's event loop, where
// connections are served and synchronous commands answer. Asynchronous commands run on the
// worker executor, which the caller owns; a command still running there must not complete
// after the shell is destroyed, so either stop the workers before destroying the shell or
// end the process straight after run() returns.

#include "shell/event_hub.h"
#include "shell/window_shell.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>

namespace zarn::shell {

struct LoopbackShellOptions {
    std::optional<unsigned short> port;                        // --shell-port=N; default: any free port
    bool open_browser = true;                                  // false with --no-open
    std::chrono::milliseconds idle_close = std::chrono::seconds(5); // page gone this long: window closed
    std::ostream* url_output = nullptr;                        // the address line; nullptr: stdout
    EventHubLimits event_limits;                               // per-page backlog, replay history
};

class LoopbackShell final : public WindowShell {
public:
    LoopbackShell(LoopbackShellOptions options, boost::asio::any_io_executor workers);
    ~LoopbackShell() override;

    void register_command(std::string name, SyncCommand handler) override;
    void register_async_command(std::string name, AsyncCommand handler) override;
    Result<void> emit(std::string_view event, nlohmann::ordered_json const& payload) override;
    Result<void> open_path(std::filesystem::path const& path) override;
    Window* find_window(std::string_view label) override;
    Result<int> run(WindowConfig const& config, std::function<void(WindowShell&)> setup) override;

    // Ends run() as when the user closes the window (status 0). Any thread.
    void close();

    struct State;

private:
    std::unique_ptr<State> m_state;
};

std::unique_ptr<WindowShell> make_loopback_shell(LoopbackShellOptions options, boost::asio::any_io_executor workers);

} // namespace zarn::shell
