#pragma once

// WindowShell is the host's one view of the component that owns the window, the page and
// the channels between page and host. The host registers its commands and a setup step,
// then hands over the main thread to run(); from then on the shell routes each command the
// page sends to its handler and delivers events the host emits to every page listener, in
// emission order. Implementations: the loopback browser shell (all platforms); native
// windows later. The page never learns which one it runs in.
//
// Threads: run() turns the calling (main) thread into the shell's event loop. Synchronous
// handlers answer on that thread; asynchronous handlers run as coroutines on the worker
// executor given at construction. emit() may be called from any thread.

#include "util/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::shell {

struct WindowConfig; // the window and web content configuration (shell/window_config.h)

// JSON values keep their object keys in the order they were written (ordered_json): the
// event payloads and command results have a fixed key order that must reach the page.
//
// A command answers with a JSON value, or fails with a plain text that the page receives
// unchanged as the reason of the failure.
using CommandReply = Result<nlohmann::ordered_json>;

// The arguments are the JSON object the page sent (keys in camel case, "installRoot").
using SyncCommand = std::function<CommandReply(nlohmann::ordered_json const& args)>;
using AsyncCommand = std::function<boost::asio::awaitable<CommandReply>(nlohmann::ordered_json args)>;

class Window {
public:
    virtual ~Window() = default;
    virtual std::string const& label() const = 0;
    virtual Result<void> show() = 0;
};

class WindowShell {
public:
    virtual ~WindowShell() = default;

    // Registration happens before run(). A name registered twice keeps the last handler.
    virtual void register_command(std::string name, SyncCommand handler) = 0;
    virtual void register_async_command(std::string name, AsyncCommand handler) = 0;

    // Delivers the payload to every listener of the event name. Safe from any thread; an
    // error means the event could not be queued (the caller logs it and goes on).
    virtual Result<void> emit(std::string_view event, nlohmann::ordered_json const& payload) = 0;

    // Opens a path with the system's default handler (a folder opens in the file manager).
    virtual Result<void> open_path(std::filesystem::path const& path) = 0;

    // The window with this label, once run() has created the configured windows.
    virtual Window* find_window(std::string_view label) = 0;

    // Creates the configured windows (hidden), calls setup once, then runs the event loop
    // until the application exits. Returns the loop's exit status, or an error when the
    // shell cannot start at all.
    virtual Result<int> run(WindowConfig const& config, std::function<void(WindowShell&)> setup) = 0;
};

} // namespace zarn::shell
