/*
 * Drives a loopback shell end to end over real sockets from tests. RunningShell starts the shell's
 * run() on a thread of its own with a one-thread worker pool, sends the shell's printed output
 * into a LineSink, and blocks until the first line arrives so it can parse the port and token;
 * cookie(), request() and call() then build requests that carry them. send_request uses a fresh
 * connection per request and gathers status, body and lower-cased headers into a Reply, while
 * EventStreamClient keeps one connection open and splits the stream into frames. The address-line
 * wait, send_request and each event-stream read give up after 20 seconds with a test failure
 * instead of hanging.
 */
#pragma once

// Test support for the loopback shell: a shell running its loop on a thread of its own, a
// one-request HTTP client and an event-stream reader, all speaking real HTTP to the port.
// Only the tests include this.

#include "shell/access_guard.h"
#include "shell/loopback_shell.h"
#include "shell/window_config.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <thread>

namespace zarn::shell::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A stream buffer that collects what is written and lets another thread wait for a line.
class LineSink : public std::streambuf {
public:
    // Only the text before the first newline is returned and nothing is consumed, so every call
    // gives the same first line; nullopt means no newline arrived within the timeout.
    std::optional<std::string> wait_for_line(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        if (!m_ready.wait_for(lock, timeout, [&] { return m_text.find('\n') != std::string::npos; }))
            return std::nullopt;
        return m_text.substr(0, m_text.find('\n'));
    }

    std::string text()
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

protected:
    // The buffer never sets a put area, so single characters from the ostream land here. EOF is
    // answered with 0, which is not EOF and so counts as success.
    int overflow(int c) override
    {
        if (c == traits_type::eof())
            return 0;
        std::lock_guard lock(m_mutex);
        m_text.push_back(static_cast<char>(c));
        // Wakes wait_for_line, which rechecks for a newline under the same mutex.
        m_ready.notify_all();
        return c;
    }

    // Reporting the full size tells the ostream every character was taken.
    std::streamsize xsputn(char const* data, std::streamsize size) override
    {
        std::lock_guard lock(m_mutex);
        m_text.append(data, static_cast<std::size_t>(size));
        m_ready.notify_all();
        return size;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::string m_text;
};

// A missing header reads as an empty string, so absent and empty headers look the same to
// header().
struct Reply {
    unsigned status = 0;
    std::string body;
    std::map<std::string, std::string> headers; // names in lower case

    std::string header(std::string const& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// Sends one request on a fresh connection and reads the reply; fails the test after 20 s.
inline Reply send_request(unsigned short port, http::request<http::string_body> request)
{
    asio::io_context io;
    beast::tcp_stream stream(io);
    Reply reply;
    beast::error_code failure;
    // Keeps only the first error, so the failure message names the step that failed first.
    auto fail = [&](beast::error_code ec) {
        if (!failure)
            failure = ec;
    };
    // One deadline covers the connect, write and read together; when it passes, the pending step
    // fails with a timeout.
    stream.expires_after(20s);
    stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](beast::error_code ec) {
        if (ec)
            return fail(ec);
        // Sets Content-Length from the body before it is written.
        request.prepare_payload();
        http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
            // A refusal may arrive before the whole body was taken; the reply still counts.
            if (ec && ec != asio::error::connection_reset && ec != asio::error::broken_pipe)
                return fail(ec);
            // The buffer and parser are shared and captured by the read handler, so they outlive
            // this handler until the read completes.
            auto buffer = std::make_shared<beast::flat_buffer>();
            auto response = std::make_shared<http::response_parser<http::string_body>>();
            // Raised above beast's default body limit so large replies parse instead of failing.
            response->body_limit(64 * 1024 * 1024);
            http::async_read(stream, *buffer, *response, [&, buffer, response](beast::error_code ec, std::size_t) {
                if (ec)
                    return fail(ec);
                auto const& message = response->get();
                reply.status = message.result_int();
                reply.body = message.body();
                // Names are folded to lower case to match header() lookups; a repeated field keeps
                // its last value.
                for (auto const& field : message) {
                    std::string name(field.name_string());
                    for (auto& c : name)
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    reply.headers[name] = std::string(field.value());
                }
            });
        });
    });
    // No other work is on the context, so run() returns once the chain ends, by success or by its
    // first error.
    io.run();
    // Non-fatal: after a failure the test goes on with a default Reply (status 0, empty body).
    EXPECT_FALSE(failure) << "request failed: " << failure.message();
    return reply;
}

// An event-stream connection read frame by frame ("id: n" and "data: ..." lines).
class EventStreamClient {
public:
    struct Frame {
        std::uint64_t id = 0;
        std::string data;
    };

    // Connects and reads the response head; afterwards the shell has registered the listener.
    EventStreamClient(unsigned short port, std::string const& cookie,
                      std::optional<std::uint64_t> last_event_id = std::nullopt, int receive_buffer = 0)
        : m_socket(m_io)
    {
        // Opening before connecting puts the receive buffer option in place before the connection
        // is made.
        m_socket.open(tcp::v4());
        if (receive_buffer > 0)
            m_socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        m_socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nCookie: " + cookie + "\r\nAccept: text/event-stream\r\n";
        if (last_event_id)
            request += "Last-Event-ID: " + std::to_string(*last_event_id) + "\r\n";
        request += "\r\n";
        asio::write(m_socket, asio::buffer(request));
        // Bytes received past the blank line stay in m_pending for next(); the status line is the
        // head's first line, e.g. "HTTP/1.1 200 OK".
        auto head = read_until("\r\n\r\n");
        m_status_line = head.substr(0, head.find("\r\n"));
    }

    std::string const& status_line() const { return m_status_line; }

    // The next event frame (retry lines and heartbeats skipped), or nothing at end of stream.
    std::optional<Frame> next()
    {
        for (;;) {
            // Each frame ends in a blank line; an empty block means end of stream, an error or a
            // timeout.
            auto block = read_until("\n\n");
            if (block.empty())
                return std::nullopt;
            Frame frame;
            bool has_data = false;
            std::size_t at = 0;
            // The block always ends in "\n\n", so find never fails and the final empty line is
            // ignored. Example: "id: 7\ndata: {}\n\n" gives id 7 and data "{}"; a block without a
            // data line is skipped and the loop reads on.
            while (at < block.size()) {
                auto end = block.find('\n', at);
                auto line = block.substr(at, end - at);
                at = end + 1;
                if (line.starts_with("id: "))
                    frame.id = std::stoull(line.substr(4));
                else if (line.starts_with("data: ")) {
                    frame.data = line.substr(6);
                    has_data = true;
                }
            }
            if (has_data)
                return frame;
        }
    }

    // Errors are ignored, so closing after the peer has gone or closing twice does not throw.
    void close()
    {
        beast::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }

private:
    // Up to and including the delimiter; empty at end of stream. Fails the test after 20 s.
    std::string read_until(std::string_view delimiter)
    {
        // async_read_until may read past the delimiter; only the matched part is moved out, and
        // the rest stays in m_pending for the next call.
        std::string result;
        bool done = false;
        asio::async_read_until(m_socket, asio::dynamic_buffer(m_pending), delimiter,
                               [&](beast::error_code ec, std::size_t size) {
                                   done = true;
                                   if (!ec) {
                                       result = m_pending.substr(0, size);
                                       m_pending.erase(0, size);
                                   }
                               });
        // Needed because the previous run left the context stopped; run_for returns once the
        // handler has run or the 20 s are up.
        m_io.restart();
        m_io.run_for(20s);
        // On timeout the read is cancelled and run() drains it, so the handler, which captures
        // locals by reference, finishes before this frame returns; the result is then empty, as at
        // end of stream.
        if (!done) {
            ADD_FAILURE() << "no event stream data within 20 s";
            m_socket.cancel();
            m_io.restart();
            m_io.run();
        }
        return result;
    }

    asio::io_context m_io;
    tcp::socket m_socket;
    std::string m_pending;
    std::string m_status_line;
};

// A loopback shell running on a thread of its own, shown, with its address read back from
// the line it printed. The destructor closes it and waits for its workers.
class RunningShell {
public:
    explicit RunningShell(LoopbackShellOptions options = {},
                          std::function<void(LoopbackShell&)> register_commands = {})
    {
        // The browser stays closed and the address line goes into the sink, where the constructor
        // reads it back.
        options.open_browser = false;
        options.url_output = &m_output;
        m_shell = std::make_unique<LoopbackShell>(options, m_workers.get_executor());
        // Commands are registered here, before run() starts on the loop thread.
        if (register_commands)
            register_commands(*m_shell);
        // The future is taken before the thread starts, so wait_for_exit can read the result
        // whenever run() returns.
        m_done = m_finished.get_future();
        m_thread = std::thread([this] {
            m_loop_thread = std::this_thread::get_id();
            auto result = m_shell->run(WindowConfig {}, [](WindowShell& shell) {
                if (auto* window = shell.find_window("main"))
                    (void)window->show();
            });
            m_finished.set_value(std::move(result));
        });
        // Construction blocks here for up to 20 s. On failure port stays 0 and token empty, but
        // the destructor still closes and joins.
        auto line = m_output_sink.wait_for_line(20s);
        if (!line) {
            ADD_FAILURE() << "the shell printed no address line";
            return;
        }
        m_line = *line;
        auto const prefix = std::string("ZARN_SHELL_URL http://127.0.0.1:");
        if (!m_line.starts_with(prefix)) {
            ADD_FAILURE() << "unexpected address line: " << m_line;
            return;
        }
        auto rest = m_line.substr(prefix.size());
        port = static_cast<unsigned short>(std::stoi(rest.substr(0, rest.find('/'))));
        token = rest.substr(rest.find("?token=") + 7);
    }

    // Order matters: close() ends run(), the loop thread is joined, then the workers, so no
    // handler still uses the shell when it is destroyed.
    ~RunningShell()
    {
        if (m_shell)
            m_shell->close();
        if (m_thread.joinable())
            m_thread.join();
        m_workers.join();
        m_shell.reset();
    }

    LoopbackShell& shell() { return *m_shell; }
    std::string const& address_line() const { return m_line; }
    std::string printed() { return m_output_sink.text(); }
    std::thread::id loop_thread() const { return m_loop_thread; }

    std::string cookie() const { return access_cookie_name(port) + "=" + token; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string origin() const { return "http://" + host(); }

    // run()'s result, once it has returned within the timeout.
    std::optional<Result<int>> wait_for_exit(std::chrono::milliseconds timeout)
    {
        // get() empties the future, so only the first call that finds it ready can return the
        // result.
        if (m_done.wait_for(timeout) != std::future_status::ready)
            return std::nullopt;
        return m_done.get();
    }

    // A request with the shell's Host and cookie (and Origin for POST), ready to adjust.
    http::request<http::string_body> request(http::verb method, std::string target, std::string body = {}) const
    {
        // 11 is beast's encoding of HTTP/1.1; Origin and the JSON content type are added only for
        // POST.
        http::request<http::string_body> request(method, target, 11);
        request.set(http::field::host, host());
        request.set(http::field::cookie, cookie());
        if (method == http::verb::post) {
            request.set(http::field::origin, origin());
            request.set(http::field::content_type, "application/json");
        }
        request.body() = std::move(body);
        return request;
    }

    Reply call(std::string const& command, std::string body = "{}")
    {
        // Posts to /ipc/<command>; the body defaults to an empty JSON object.
        return send_request(port, request(http::verb::post, "/ipc/" + command, std::move(body)));
    }

    unsigned short port = 0;
    std::string token;

private:
    // The one-thread pool is the worker executor handed to the shell for asynchronous handlers.
    asio::thread_pool m_workers { 1 };
    LineSink m_output_sink;
    // Declared after m_output_sink, which must already exist when the ostream is built on its
    // address.
    std::ostream m_output { &m_output_sink };
    std::unique_ptr<LoopbackShell> m_shell;
    std::promise<Result<int>> m_finished;
    std::future<Result<int>> m_done;
    std::thread m_thread;
    // Set by the loop thread as it starts.
    std::thread::id m_loop_thread;
    std::string m_line;
};

} // namespace zarn::shell::testing
