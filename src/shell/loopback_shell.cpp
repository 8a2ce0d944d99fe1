#include "shell/loopback_shell.h"

#include "log/log.h"
#include "platform/open_path.h"
#include "shell/access_guard.h"
#include "shell/carried_files.h"
#include "shell/http_routes.h"
#include "shell/window_config.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <iostream>
#include <unordered_map>
#include <variant>

namespace zarn::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "zarn_bootstrap_lib::shell";

// A connection that sends no complete request head for this long is closed.
constexpr auto kRequestTimeout = 60s;
// An idle event stream gets a comment line this often, so that a peer that vanished without
// closing its socket is noticed by a failing write.
constexpr auto kHeartbeatInterval = 15s;
// After a refusal, what the client still sends is read and dropped for this long (and this
// much at most) before the socket closes, so that the refusal is not lost to a reset.
constexpr auto kDrainTime = 1s;
constexpr std::size_t kDrainLimit = 1024 * 1024;

constexpr std::string_view kEventStreamHead = "HTTP/1.1 200 OK\r\n"
                                              "Content-Type: text/event-stream\r\n"
                                              "Cache-Control: no-store\r\n"
                                              "X-Content-Type-Options: nosniff\r\n"
                                              "Referrer-Policy: no-referrer\r\n"
                                              "\r\n"
                                              "retry: 1000\n\n";
constexpr std::string_view kHeartbeat = ":\n\n";

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Handler = std::variant<SyncCommand, AsyncCommand>;

// The path a request asked for, without its query (which may hold the access token).
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Completion of a detached task on the shell's loop: an escaped exception is logged, never
// rethrown into the loop.
auto log_failure(std::string_view what)
{
    return [what](std::exception_ptr failure) {
        if (!failure)
            return;
        try {
            std::rethrow_exception(failure);
        } catch (std::exception const& error) {
            log::write(log::Level::Error, kLogTarget, "shell task failed", { { "task", what }, { "err", error.what() } });
        }
    };
}

// The body of an asynchronous command's task on the workers. The optional only satisfies
// co_spawn, which wants a default-constructible result.
asio::awaitable<std::optional<CommandReply>> run_async_command(AsyncCommand const& handler, nlohmann::ordered_json args)
{
    co_return co_await handler(std::move(args));
}

class LoopbackWindow final : public Window {
public:
    LoopbackWindow(std::string label, std::function<Result<void>()> show) : m_label(std::move(label)), m_show(std::move(show))
    {
    }
    std::string const& label() const override { return m_label; }
    Result<void> show() override { return m_show(); }

private:
    std::string m_label;
    std::function<Result<void>()> m_show;
};

// One event-stream connection, shared by the task that writes frames and the one that
// notices the page going away.
struct EventConnection {
    EventConnection(beast::tcp_stream s, asio::any_io_executor const& executor) : stream(std::move(s)), wake(executor) {}
    beast::tcp_stream stream;
    asio::steady_timer wake;
    bool signalled = false;
    bool closed = false;
};

} // namespace

struct LoopbackShell::State {
    State(LoopbackShellOptions o, asio::any_io_executor w) : options(std::move(o)), workers(std::move(w)), hub(options.event_limits) {}

    ~State()
    {
        // Destroying the loop below destroys the connections' suspended tasks; their clean-up
        // must not restart the close timer, which is gone by then.
        stopping = true;
    }

    LoopbackShellOptions options;
    asio::any_io_executor workers;
    EventHub hub;
    std::unordered_map<std::string, Handler> commands;
    RouteContext routes;
    std::unique_ptr<LoopbackWindow> window;
    std::string url;
    bool ran = false;
    bool shown = false;
    bool stopping = false;
    int open_streams = 0;
    std::optional<int> exit_status;

    asio::io_context io { 1 };
    tcp::acceptor acceptor { io };
    asio::steady_timer close_timer { io };
    asio::signal_set signals { io };

    Result<void> listen();
    Result<void> show();
    void stop(int status);
    void stream_opened();
    void stream_closed();

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(beast::tcp_stream stream);
    asio::awaitable<void> refuse(beast::tcp_stream& stream, http::request_header<> const* head, Response response);
    asio::awaitable<CommandReply> call_command(std::string const& name, nlohmann::ordered_json args);
    asio::awaitable<void> stream_events(beast::tcp_stream stream, std::optional<std::uint64_t> last_event_id);
};

Result<void> LoopbackShell::State::listen()
{
    unsigned short const port = options.port.value_or(0);
    tcp::endpoint const endpoint(asio::ip::address_v4::loopback(), port);
    auto const context = "listening on 127.0.0.1:" + std::to_string(port);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
    // On POSIX this only lets a fixed port be reused while an earlier run's connections
    // linger in TIME_WAIT; on Windows the same option would let another program take a port
    // that is in use, so it stays off there.
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return Error(ec.message()).context(context);
    return {};
}

Result<void> LoopbackShell::State::show()
{
    if (shown)
        return {};
    shown = true;
    auto& out = options.url_output != nullptr ? *options.url_output : std::cout;
    out << "ZARN_SHELL_URL " << url << '\n' << std::flush;
    if (options.open_browser) {
        // The opener may wait for its helper program; the loop must not.
        asio::post(workers, [url = url, origin = own_origin(routes.port)] {
            if (auto opened = platform::open_url(url); !opened) {
                // The address holds the access token, so the log names only the origin.
                log::write(log::Level::Warn, kLogTarget, "could not open the browser; open the printed address by hand",
                           { { "address", origin }, { "err", opened.error().alternate() } });
            }
        });
    }
    return {};
}

void LoopbackShell::State::stop(int status)
{
    if (stopping)
        return;
    stopping = true;
    exit_status = status;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    io.stop();
}

void LoopbackShell::State::stream_opened()
{
    ++open_streams;
    close_timer.cancel();
}

void LoopbackShell::State::stream_closed()
{
    --open_streams;
    if (open_streams > 0 || stopping)
        return;
    // The page may be reloading; it has idle_close to come back.
    close_timer.expires_after(options.idle_close);
    close_timer.async_wait([this](boost::system::error_code ec) {
        if (ec || open_streams > 0)
            return;
        log::write(log::Level::Info, kLogTarget, "page gone; closing the window",
                   { { "idle_ms", static_cast<std::int64_t>(options.idle_close.count()) } });
        stop(0);
    });
}

asio::awaitable<void> LoopbackShell::State::accept_loop()
{
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (ec) {
            // Out of descriptors, most likely; pause instead of spinning.
            log::write(log::Level::Warn, kLogTarget, "accepting a connection failed", { { "err", ec.message() } });
            asio::steady_timer pause(io, 100ms);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // Event frames are small and wanted at once.
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket))), log_failure("serving a connection"));
    }
}

asio::awaitable<void> LoopbackShell::State::refuse(beast::tcp_stream& stream, http::request_header<> const* head,
                                                   Response response)
{
    // A refused access check may be another program or site probing the port; the other
    // refusals are mistakes of a page that got in.
    auto const status = response.result();
    auto const level = status == http::status::unauthorized || status == http::status::forbidden ? log::Level::Warn
                                                                                                 : log::Level::Info;
    log::write(level, kLogTarget, "request refused",
               { { "status", response.result_int() },
                 { "method", head != nullptr ? std::string_view(head->method_string()) : std::string_view("-") },
                 { "path", head != nullptr ? path_of(head->target()) : std::string_view("-") },
                 { "reason", response.body() } });
    stream.expires_after(kRequestTimeout);
    auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!write_error) {
        stream.expires_after(kDrainTime);
        std::array<char, 4096> scratch {};
        std::size_t drained = 0;
        while (drained < kDrainLimit) {
            auto [read_error, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
            if (read_error)
                break;
            drained += n;
        }
    }
    stream.close();
}

asio::awaitable<void> LoopbackShell::State::serve(beast::tcp_stream stream)
{
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        // The body's size is judged after the access checks (route_request, then the limit
        // below), so that a stranger learns nothing from a size refusal.
        parser.body_limit(boost::none);
        stream.expires_after(kRequestTimeout);
        auto [read_error, head_size] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        if (read_error == http::error::end_of_stream || read_error == beast::error::timeout ||
            read_error == asio::error::connection_reset || read_error == asio::error::eof) {
            stream.close();
            co_return;
        }
        if (read_error) {
            co_await refuse(stream, nullptr, refusal(http::status::bad_request, "bad request: " + read_error.message(), 11));
            co_return;
        }
        auto const& head = parser.get().base();
        auto route = route_request(head, routes);

        if (auto* response = std::get_if<Response>(&route)) {
            if (response->result_int() >= 400) {
                co_await refuse(stream, &head, std::move(*response));
                co_return;
            }
            auto [write_error, written] = co_await http::async_write(stream, *response, use_tuple);
            if (write_error || !response->keep_alive()) {
                stream.close();
                co_return;
            }
            continue;
        }

        if (auto* open = std::get_if<OpenEventStream>(&route)) {
            co_await stream_events(std::move(stream), open->last_event_id);
            co_return;
        }

        auto const& call = std::get<CallCommand>(route);
        if (beast::iequals(head[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on(http::status::continue_, head.version());
            co_await http::async_write(stream, go_on, use_tuple);
        }
        parser.body_limit(kCommandBodyLimit);
        auto [body_error, body_size] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (body_error == http::error::body_limit) {
            co_await refuse(stream, &head,
                            refusal(http::status::payload_too_large,
                                    "command arguments too large: at most " + std::to_string(kCommandBodyLimit) +
                                        " bytes",
                                    head.version()));
            co_return;
        }
        if (body_error) {
            stream.close();
            co_return;
        }
        auto args = parse_command_args(parser.get().body());
        if (!args) {
            co_await refuse(stream, &head, refusal(http::status::bad_request, args.error().alternate(), head.version()));
            co_return;
        }
        auto const version = head.version();
        bool const keep_alive = parser.keep_alive();
        auto reply = co_await call_command(call.name, std::move(args).value());
        auto response = command_reply(reply, version, keep_alive);
        auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
        if (write_error || !keep_alive) {
            stream.close();
            co_return;
        }
    }
}

asio::awaitable<CommandReply> LoopbackShell::State::call_command(std::string const& name, nlohmann::ordered_json args)
{
    auto const& handler = commands.at(name);
    std::string failure;
    try {
        if (auto const* sync = std::get_if<SyncCommand>(&handler))
            co_return (*sync)(args);
        // The task's completion comes back to this loop, where the reply is written.
        auto reply = co_await asio::co_spawn(workers, run_async_command(std::get<AsyncCommand>(handler), std::move(args)),
                                             asio::use_awaitable);
        co_return std::move(reply).value();
    } catch (std::exception const& error) {
        failure = error.what();
    }
    log::write(log::Level::Error, kLogTarget, "command handler threw", { { "command", name }, { "err", failure } });
    co_return Error(failure).context("command " + name + " failed");
}

asio::awaitable<void> LoopbackShell::State::stream_events(beast::tcp_stream stream,
                                                          std::optional<std::uint64_t> last_event_id)
{
    auto const executor = io.get_executor();
    stream.expires_never();
    auto connection = std::make_shared<EventConnection>(std::move(stream), executor);
    std::weak_ptr<EventConnection> weak = connection;
    // The subscription exists before the response head is sent: a page that has seen the
    // stream open misses no event emitted after that.
    auto listener = hub.subscribe(last_event_id, [executor, weak, limit = options.event_limits.listener_backlog_bytes](Wake reason) {
        asio::post(executor, [weak, reason, limit] {
            auto connection = weak.lock();
            if (!connection)
                return;
            if (reason == Wake::Overflow) {
                // The writer may be stuck on a page that stopped reading; closing the socket
                // ends its write, and the page's EventSource reconnects with its last id.
                log::write(log::Level::Warn, kLogTarget, "page fell behind the event stream; dropping its connection",
                           { { "backlog_limit", limit } });
                connection->closed = true;
                boost::system::error_code ignored;
                connection->stream.socket().close(ignored);
            }
            connection->signalled = true;
            connection->wake.cancel();
        });
    });
    stream_opened();
    struct Leave {
        State& state;
        EventHub::Listener& listener;
        ~Leave()
        {
            state.hub.unsubscribe(listener);
            state.stream_closed();
        }
    } leave { *this, *listener };

    auto [head_error, head_size] = co_await asio::async_write(connection->stream, asio::buffer(kEventStreamHead), use_tuple);
    if (head_error)
        co_return;

    // The page never sends anything on this connection; a read only ends when it goes away.
    asio::co_spawn(
        executor,
        [connection]() -> asio::awaitable<void> {
            std::array<char, 512> scratch {};
            for (;;) {
                auto [ec, n] = co_await connection->stream.async_read_some(asio::buffer(scratch), use_tuple);
                if (ec)
                    break;
            }
            connection->closed = true;
            connection->wake.cancel();
        },
        log_failure("watching an event stream"));

    for (;;) {
        auto batch = hub.take(*listener);
        if (batch.overflowed || connection->closed)
            break;
        if (!batch.frames.empty()) {
            std::vector<asio::const_buffer> buffers;
            buffers.reserve(batch.frames.size());
            for (auto const& frame : batch.frames)
                buffers.push_back(asio::buffer(*frame));
            auto [ec, n] = co_await asio::async_write(connection->stream, buffers, use_tuple);
            if (ec)
                break;
            continue;
        }
        if (!connection->signalled) {
            connection->wake.expires_after(kHeartbeatInterval);
            auto [ec] = co_await connection->wake.async_wait(use_tuple);
            if (!ec && !connection->signalled && !connection->closed) {
                auto [write_error, n] = co_await asio::async_write(connection->stream, asio::buffer(kHeartbeat), use_tuple);
                if (write_error)
                    break;
            }
        }
        connection->signalled = false;
    }
    connection->stream.close();
}

LoopbackShell::LoopbackShell(LoopbackShellOptions options, asio::any_io_executor workers)
    : m_state(std::make_unique<State>(std::move(options), std::move(workers)))
{
}

LoopbackShell::~LoopbackShell() = default;

void LoopbackShell::register_command(std::string name, SyncCommand handler)
{
    m_state->commands.insert_or_assign(std::move(name), std::move(handler));
}

void LoopbackShell::register_async_command(std::string name, AsyncCommand handler)
{
    m_state->commands.insert_or_assign(std::move(name), std::move(handler));
}

Result<void> LoopbackShell::emit(std::string_view event, nlohmann::ordered_json const& payload)
{
    m_state->hub.publish(event, payload);
    return {};
}

Result<void> LoopbackShell::open_path(std::filesystem::path const& path) { return platform::open_path(path); }

Window* LoopbackShell::find_window(std::string_view label)
{
    auto& window = m_state->window;
    return window != nullptr && window->label() == label ? window.get() : nullptr;
}

void LoopbackShell::close()
{
    asio::post(m_state->io, [state = m_state.get()] { state->stop(0); });
}

Result<int> LoopbackShell::run(WindowConfig const& config, std::function<void(WindowShell&)> setup)
{
    auto& state = *m_state;
    if (state.ran)
        return Error("the loopback shell was already run once");
    state.ran = true;

    auto token = make_access_token();
    if (!token)
        return token.error().context("starting the loopback shell");
    if (auto listening = state.listen(); !listening)
        return listening.error().context("starting the loopback shell");

    auto const port = state.acceptor.local_endpoint().port();
    state.routes = RouteContext {
        .port = port,
        .token = token.value(),
        .base_policy = config.content_security_policy,
        .start_page = "/" + config.page,
        .files = carried_files(),
        .has_command = [&state](std::string_view name) { return state.commands.contains(std::string(name)); },
    };
    state.url = own_origin(port) + "/?token=" + token.value();
    state.window = std::make_unique<LoopbackWindow>(config.label, [&state] { return state.show(); });

    asio::co_spawn(state.io, state.accept_loop(), log_failure("accepting connections"));
    state.signals.add(SIGINT);
    state.signals.add(SIGTERM);
    state.signals.async_wait([&state](boost::system::error_code ec, int signal) {
        if (ec)
            return;
        log::write(log::Level::Info, kLogTarget, "ended by signal", { { "signal", signal } });
        state.stop(128 + signal);
    });
    log::write(log::Level::Info, kLogTarget, "loopback shell listening", { { "address", own_origin(port) } });

    if (config.visible_when_created) {
        if (auto shown = state.show(); !shown)
            return shown.error().context("showing the window");
    }
    setup(*this);
    state.io.run();
    return state.exit_status.value_or(0);
}

std::unique_ptr<WindowShell> make_loopback_shell(LoopbackShellOptions options, asio::any_io_executor workers)
{
    return std::make_unique<LoopbackShell>(std::move(options), std::move(workers));
}

} // namespace zarn::shell
