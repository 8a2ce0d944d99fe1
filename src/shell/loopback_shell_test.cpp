/*
 * Drives the loopback shell end to end over real HTTP on 127.0.0.1. Each test starts a shell
 * through RunningShell with a setup callback that registers handlers. It then sends requests built
 * by running.request, which already carry a cookie, Host and Origin good enough to pass, since the
 * refusal cases alter one of these to be turned away while the same requests put right succeed.
 * Replies are compared status, headers and body exactly. Command tests check the reply envelope
 * and the thread a handler runs on. Access, event and lifetime tests check the token-to-cookie
 * trade, the event stream read through EventStreamClient, and the result run() ends with.
 */
#include "shell/loopback_shell.h"

#include "shell/carried_files.h"
#include "shell/http_routes.h"
#include "shell/shell_test_support.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <set>

namespace zarn::shell {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using json = nlohmann::ordered_json;

// Counts every call that reached a handler; a refused request must leave it at zero.
struct Probes {
    // Atomic because the async handler bumps its counter on a worker thread while the test thread
    // reads it.
    std::atomic<int> sync_calls = 0;
    std::atomic<int> async_calls = 0;

    // The returned setup captures this, so the Probes must outlive the shell it is given to; the
    // refusal test declares it first for that reason.
    std::function<void(LoopbackShell&)> registrar()
    {
        return [this](LoopbackShell& shell) {
            shell.register_command("probe", [this](json const&) -> CommandReply {
                ++sync_calls;
                return json(nullptr);
            });
            shell.register_async_command("probe_async", [this](json) -> asio::awaitable<CommandReply> {
                ++async_calls;
                co_return json(nullptr);
            });
        };
    }
};

// handler_thread is written on the loop thread, and the test reads it only after call has returned
// the reply.
TEST(LoopbackShellCommands, SyncCommandAnswersOnTheLoopThreadWithItsValue)
{
    std::thread::id handler_thread;
    RunningShell running({}, [&](LoopbackShell& shell) {
        shell.register_command("get_mode", [&](json const& args) -> CommandReply {
            handler_thread = std::this_thread::get_id();
            return json { { "mode", "install" }, { "args", args } };
        });
    });

    // The raw string holds the JSON text with escaped backslashes, which the handler gets as the
    // path C:\Users\z and echoes back unchanged under args.
    auto reply = running.call("get_mode", R"({"installRoot":"C:\\Users\\z"})");

    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // Parsed ordered_json compares without regard to spacing but keeps key order, so the reply
    // must put ok before value.
    EXPECT_EQ(json::parse(reply.body),
              json::parse(R"({"ok":true,"value":{"mode":"install","args":{"installRoot":"C:\\Users\\z"}}})"));
    // Synchronous commands answer on the thread that called run(), not on the workers.
    EXPECT_EQ(handler_thread, running.loop_thread());
}

TEST(LoopbackShellCommands, AsyncCommandRunsOnTheWorkersAndAnswersAfterItsAwait)
{
    std::thread::id handler_thread;
    RunningShell running({}, [&](LoopbackShell& shell) {
        shell.register_async_command("double_later", [&](json args) -> asio::awaitable<CommandReply> {
            handler_thread = std::this_thread::get_id();
            // The timer is bound to the coroutine's own executor, the worker executor, so the
            // await suspends on the workers and the HTTP reply can only be written once the
            // coroutine resumes.
            asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
            co_await timer.async_wait(asio::use_awaitable);
            co_return json(args.at("n").get<int>() * 2);
        });
    });

    auto reply = running.call("double_later", R"({"n":21})");

    EXPECT_EQ(reply.status, 200u);
    // Compared as raw text: 21 doubled gives 42, wrapped in the ok/value envelope with no spacing.
    EXPECT_EQ(reply.body, R"({"ok":true,"value":42})");
    // Besides differing from the loop thread, the id must not be the default one, which would mean
    // the handler never ran at all.
    EXPECT_NE(handler_thread, running.loop_thread());
    EXPECT_NE(handler_thread, std::thread::id());
}

TEST(LoopbackShellCommands, FailuresReachThePageAsTheErrorTextWithStatus200)
{
    RunningShell running({}, [](LoopbackShell& shell) {
        shell.register_command("open_log_dir", [](json const&) -> CommandReply {
            // The context is prefixed to the message with ": ", giving the first expected error
            // text.
            return Error("No such file or directory").context("opening /home/z/.zarn/logs");
        });
        shell.register_async_command("start_bootstrap", [](json) -> asio::awaitable<CommandReply> {
            co_return Error("bootstrap already running");
        });
        // A thrown exception becomes "command <name> failed: <what()>", the same for sync and
        // async handlers.
        shell.register_command("sync_throws", [](json const&) -> CommandReply { throw std::runtime_error("boom"); });
        shell.register_async_command("async_throws", [](json) -> asio::awaitable<CommandReply> {
            // The co_return after the throw is what makes this lambda a coroutine returning an
            // awaitable; it is never reached.
            throw std::runtime_error("bang");
            co_return json(nullptr);
        });
    });

    struct Case {
        std::string command;
        std::string error;
    };
    for (auto const& [command, error] : std::vector<Case> {
             { "open_log_dir", "opening /home/z/.zarn/logs: No such file or directory" },
             { "start_bootstrap", "bootstrap already running" },
             { "sync_throws", "command sync_throws failed: boom" },
             { "async_throws", "command async_throws failed: bang" },
         }) {
        auto reply = running.call(command);
        EXPECT_EQ(reply.status, 200u) << command;
        // Failures keep status 200, so the page tells them apart only by ok being false and the
        // error text.
        EXPECT_EQ(json::parse(reply.body), (json { { "ok", false }, { "error", error } })) << command;
    }
    // The loop survived the throwing handlers.
    EXPECT_EQ(running.call("start_bootstrap").status, 200u);
}

TEST(LoopbackShellCommands, AnEmptyBodyCallsWithNoArgumentsAndConnectionsAreReused)
{
    RunningShell running({}, [](LoopbackShell& shell) {
        shell.register_command("echo", [](json const& args) -> CommandReply { return args; });
    });
    // With the Content-Type removed and no body at all, the command still runs.
    auto request = running.request(http::verb::post, "/ipc/echo");
    request.erase(http::field::content_type);
    auto reply = send_request(running.port, request);
    // A missing body is treated as an empty object of arguments, which echo returns as {}.
    EXPECT_EQ(reply.body, R"({"ok":true,"value":{}})");
    // No "connection: close" in the reply means the same connection stays open for later requests.
    EXPECT_NE(reply.header("connection"), "close");
}

TEST(LoopbackShellCommands, InvalidUtf8InAValueIsReplacedNotFatal)
{
    RunningShell running({}, [](LoopbackShell& shell) {
        // The byte 0xFF cannot occur in UTF-8, so the returned string is not valid UTF-8.
        shell.register_command("get_zarn_home", [](json const&) -> CommandReply { return json("/home/\xff/zarn"); });
    });
    auto reply = running.call("get_zarn_home");
    EXPECT_EQ(reply.status, 200u);
    // The bad byte comes back as the three bytes of the Unicode replacement character, and the
    // rest of the string is kept.
    EXPECT_EQ(json::parse(reply.body).at("value"), "/home/\xEF\xBF\xBD/zarn");
}

// One request that must be refused: adjust alters the request built by running.request, text
// builds the expected body from the running shell because some texts name its port or origin, and
// allow is the expected Allow header, empty where none is sent.
struct RefusalCase {
    std::string name;
    std::function<void(http::request<http::string_body>&, RunningShell const&)> adjust;
    http::verb method;
    std::string target;
    std::string body;
    unsigned status;
    std::function<std::string(RunningShell const&)> text;
    std::string allow = {};
};

std::string unauthorized(RunningShell const&)
{
    // The same text for every missing or wrong cookie, pointing the user back to the printed
    // address.
    return "unauthorized: open the address the shell printed after ZARN_SHELL_URL to get access";
}

std::vector<RefusalCase> refusal_cases()
{
    // The Host refusals name both accepted forms with the shell's port.
    auto const port_text = [](RunningShell const& s) { return std::to_string(s.port); };
    // For cases whose method, target or body alone is wrong; e.g. the oversized body is 70000 x's
    // plus eight bytes of JSON, past the 65536-byte limit.
    auto const no_change = [](http::request<http::string_body>&, RunningShell const&) {};
    // The cookie's name carries the port, so even the right token under another port's name gets
    // 401; the chunked oversized case sends no Content-Length, so the limit holds either way.
    return {
        { "no cookie", [](auto& r, auto const&) { r.erase(http::field::cookie); }, http::verb::post, "/ipc/probe", "{}",
          401, unauthorized },
        { "wrong cookie",
          [](auto& r, RunningShell const& s) {
              // Changing only the first character keeps the token's length, so the refusal comes
              // from the value itself, under the correct cookie name.
              auto wrong = s.token;
              wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
              r.set(http::field::cookie, access_cookie_name(s.port) + "=" + wrong);
          },
          http::verb::post, "/ipc/probe", "{}", 401, unauthorized },
        { "cookie of another port",
          [](auto& r, RunningShell const& s) { r.set(http::field::cookie, "zarn_shell_1=" + s.token); },
          http::verb::get, "/", "", 401, unauthorized },
        { "foreign Host", [](auto& r, auto const& s) { r.set(http::field::host, "evil.example:" + std::to_string(s.port)); },
          http::verb::post, "/ipc/probe", "{}", 403,
          [=](auto const& s) {
              // A foreign Host is refused with 403 before the cookie is looked at, although the
              // cookie here is a valid one.
              return "forbidden: the Host header must be 127.0.0.1:" + port_text(s) + " or localhost:" + port_text(s);
          } },
        { "Host without port", [](auto& r, auto const&) { r.set(http::field::host, "127.0.0.1"); }, http::verb::get, "/",
          "", 403,
          [=](auto const& s) {
              return "forbidden: the Host header must be 127.0.0.1:" + port_text(s) + " or localhost:" + port_text(s);
          } },
        { "foreign Origin", [](auto& r, auto const&) { r.set(http::field::origin, "http://evil.example"); },
          http::verb::post, "/ipc/probe", "{}", 403,
          [](auto const& s) { return "forbidden: commands must come from this shell's own origin (" + s.origin() + ")"; } },
        { "no Origin on a command", [](auto& r, auto const&) { r.erase(http::field::origin); }, http::verb::post,
          "/ipc/probe_async", "{}", 403,
          [](auto const& s) { return "forbidden: commands must come from this shell's own origin (" + s.origin() + ")"; } },
        { "foreign Origin on the event stream", [](auto& r, auto const&) { r.set(http::field::origin, "null"); },
          http::verb::get, "/events", "", 403,
          [](auto const& s) {
              // An Origin of "null" is refused on the event stream just as a foreign one is on
              // commands.
              return "forbidden: the event stream is only for this shell's own origin (" + s.origin() + ")";
          } },
        { "unknown command", no_change, http::verb::post, "/ipc/drop_tables", "{}", 404,
          [](auto const&) { return "command drop_tables not found"; } },
        { "unknown file", no_change, http::verb::get, "/secret.txt", "", 404,
          [](auto const&) { return "not found: /secret.txt"; } },
        { "malformed JSON", no_change, http::verb::post, "/ipc/probe", R"({"a":})", 400,
          [](auto const&) { return "malformed command arguments: invalid JSON at byte 6"; } },
        { "arguments not an object", no_change, http::verb::post, "/ipc/probe_async", "[1,2]", 400,
          [](auto const&) { return "malformed command arguments: expected a JSON object of named arguments, got array"; } },
        { "duplicate key", no_change, http::verb::post, "/ipc/probe", R"({"a":1,"b":{"c":1,"c":2}})", 400,
          [](auto const&) { return "malformed command arguments: duplicate key \"c\""; } },
        { "oversized body", no_change, http::verb::post, "/ipc/probe", "{\"a\":\"" + std::string(70000, 'x') + "\"}",
          413, [](auto const&) { return "command arguments too large: at most 65536 bytes"; } },
        { "oversized chunked body", [](auto& r, auto const&) { r.chunked(true); }, http::verb::post, "/ipc/probe_async",
          "{\"a\":\"" + std::string(70000, 'x') + "\"}", 413,
          [](auto const&) { return "command arguments too large: at most 65536 bytes"; } },
        { "GET on a command", no_change, http::verb::get, "/ipc/probe", "", 405,
          [](auto const&) { return "method GET not allowed for /ipc/probe; use POST"; }, "POST" },
        { "POST to the event stream", no_change, http::verb::post, "/events", "{}", 405,
          [](auto const&) { return "method POST not allowed for /events; use GET"; }, "GET" },
        { "DELETE on the page", no_change, http::verb::delete_, "/index.html", "", 405,
          [](auto const&) { return "method DELETE not allowed for /index.html; use GET"; }, "GET" },
        { "wrong token in the address", no_change, http::verb::get, "/?token=00112233", "", 401,
          [](auto const&) {
              // A token in the address that does not match gets its own text, unlike a missing or
              // wrong cookie.
              return "unauthorized: the token in this address is not the running shell's; open the address it "
                     "printed after ZARN_SHELL_URL";
          } },
    };
}

TEST(LoopbackShellRefusals, EachRefusalHasItsStatusAndTextAndNoHandlerRuns)
{
    Probes probes;
    RunningShell running({}, probes.registrar());

    for (auto const& refusal : refusal_cases()) {
        // Names the case in any failure message inside the loop.
        SCOPED_TRACE(refusal.name);
        auto request = running.request(refusal.method, refusal.target, refusal.body);
        refusal.adjust(request, running);
        auto reply = send_request(running.port, request);
        EXPECT_EQ(reply.status, refusal.status);
        EXPECT_EQ(reply.body, refusal.text(running));
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        // The Allow header appears only on the 405 replies and names the one method the path
        // takes.
        EXPECT_EQ(reply.header("allow"), refusal.allow);
    }
    // Neither handler ran for any refusal, including the ones whose only fault is the body.
    EXPECT_EQ(probes.sync_calls, 0);
    EXPECT_EQ(probes.async_calls, 0);
    // The same requests, put right, do reach the handlers.
    EXPECT_EQ(running.call("probe").status, 200u);
    EXPECT_EQ(running.call("probe_async").status, 200u);
    // Exactly one call each: the refused requests added nothing before these two.
    EXPECT_EQ(probes.sync_calls, 1);
    EXPECT_EQ(probes.async_calls, 1);
}

TEST(LoopbackShellAccess, TheTokenIsTradedForACookieAndARedirectToTheCleanAddress)
{
    RunningShell running;
    // The token is 64 lowercase hex characters.
    EXPECT_THAT(running.token, MatchesRegex("[0-9a-f]{64}"));

    // The redirect drops the whole query, so the x=1 beside the token is lost too.
    for (auto const& [target, location] : std::vector<std::pair<std::string, std::string>> {
             { "/?token=" + running.token, "/" },
             { "/zarn.png?x=1&token=" + running.token, "/zarn.png" },
         }) {
        auto request = running.request(http::verb::get, target);
        // Without a cookie, the token in the address is the only thing that grants access.
        request.erase(http::field::cookie);
        auto reply = send_request(running.port, request);
        EXPECT_EQ(reply.status, 303u);
        EXPECT_EQ(reply.header("location"), location);
        // The cookie is named for the port and marked HttpOnly and SameSite=Strict, so the page's
        // script cannot read it.
        EXPECT_EQ(reply.header("set-cookie"),
                  "zarn_shell_" + std::to_string(running.port) + "=" + running.token + "; HttpOnly; SameSite=Strict; Path=/");
        // The browser then sends no Referer carrying the token-bearing address.
        EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
    }

    // localhost is the same shell.
    auto request = running.request(http::verb::get, "/");
    // A Host of localhost with the shell's port is accepted the same as 127.0.0.1.
    request.set(http::field::host, "localhost:" + std::to_string(running.port));
    EXPECT_EQ(send_request(running.port, request).status, 200u);
}

TEST(LoopbackShellAccess, TheAddressLineIsPrintedOnceWhateverTheShowCalls)
{
    RunningShell running;
    // Only the configured window's label "main" is found; any other label gives nullptr.
    ASSERT_NE(running.shell().find_window("main"), nullptr);
    EXPECT_EQ(running.shell().find_window("other"), nullptr);
    // A further show() still succeeds but adds no second address line.
    EXPECT_TRUE(running.shell().find_window("main")->show());
    EXPECT_EQ(running.printed(), running.address_line() + "\n");
    EXPECT_EQ(running.address_line(),
              "ZARN_SHELL_URL http://127.0.0.1:" + std::to_string(running.port) + "/?token=" + running.token);
}

TEST(LoopbackShellPage, ThePageCarriesItsPolicyWithTheShellOriginAndSafeHeaders)
{
    RunningShell running;
    auto page = send_request(running.port, running.request(http::verb::get, "/"));

    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    // The policy sent is the window config's policy with the shell's own origin appended after a
    // space.
    EXPECT_EQ(page.header("content-security-policy"), WindowConfig {}.content_security_policy + " " + running.origin());
    EXPECT_EQ(page.header("cache-control"), "no-store");
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
    EXPECT_THAT(page.body, HasSubstr("<title>Zarn 安装向导</title>"));
    // "/" and "/index.html" serve the same page.
    EXPECT_EQ(send_request(running.port, running.request(http::verb::get, "/index.html")).body, page.body);

    // The script bundle carries a content hash in its name: cached for good, without a policy.
    auto const bundle = std::ranges::find_if(carried_files(), [](CarriedFile const& file) {
        // The bundle is found by its path shape, since the content hash in its name is not fixed.
        return file.path.starts_with("/assets/") && file.path.ends_with(".js");
    });
    ASSERT_NE(bundle, carried_files().end());
    auto script = send_request(running.port, running.request(http::verb::get, std::string(bundle->path)));
    EXPECT_EQ(script.status, 200u);
    EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");
    // max-age 31536000 seconds is 365 days.
    EXPECT_EQ(script.header("cache-control"), "public, max-age=31536000, immutable");
    // An absent header reads back as an empty string.
    EXPECT_EQ(script.header("content-security-policy"), "");

    auto logo = send_request(running.port, running.request(http::verb::get, "/zarn.png"));
    EXPECT_EQ(logo.header("content-type"), "image/png");
    // The logo has a fixed name, so the browser must revalidate it rather than keep it.
    EXPECT_EQ(logo.header("cache-control"), "no-cache");
}

TEST(LoopbackShellEvents, TwoListenersGetEveryEventInTheSameOrder)
{
    RunningShell running;
    EventStreamClient first(running.port, running.cookie());
    EventStreamClient second(running.port, running.cookie());
    // The stream answers with a plain 200 before any event is emitted.
    EXPECT_EQ(first.status_line(), "HTTP/1.1 200 OK");

    // Two threads emit at once: the listeners must agree on one order that keeps each
    // thread's own order.
    constexpr int kPerThread = 300;
    auto emit_from = [&](std::string const& origin) {
        for (int i = 0; i < kPerThread; ++i)
            EXPECT_TRUE(running.shell().emit("bootstrap", json { { "type", "log" }, { "line", origin + std::to_string(i) } }));
    };
    // Both threads emit while both listeners are connected, so each listener must get all 600
    // events.
    std::thread a(emit_from, "a"), b(emit_from, "b");
    a.join();
    b.join();

    std::vector<EventStreamClient::Frame> got_first, got_second;
    // Frames are read in step from both listeners so they can be compared by position.
    for (int i = 0; i < 2 * kPerThread; ++i) {
        auto f = first.next();
        auto s = second.next();
        ASSERT_TRUE(f && s);
        got_first.push_back(*f);
        got_second.push_back(*s);
    }
    for (std::size_t i = 0; i < got_first.size(); ++i) {
        // Ids start at 1 and rise by one per event, with no gaps.
        EXPECT_EQ(got_first[i].id, i + 1);
        EXPECT_EQ(got_first[i].data, got_second[i].data);
    }
    // Separate counters check that each thread's lines, 0 to 299, keep their own order within the
    // merged one.
    int next_a = 0, next_b = 0;
    for (auto const& frame : got_first) {
        auto message = json::parse(frame.data);
        EXPECT_EQ(message.at("event"), "bootstrap");
        auto line = message.at("payload").at("line").get<std::string>();
        if (line[0] == 'a')
            EXPECT_EQ(line, "a" + std::to_string(next_a++));
        else
            EXPECT_EQ(line, "b" + std::to_string(next_b++));
    }
    EXPECT_EQ(next_a, kPerThread);
    EXPECT_EQ(next_b, kPerThread);
}

TEST(LoopbackShellEvents, AReconnectWithTheLastIdGetsWhatItMissed)
{
    RunningShell running;
    std::uint64_t last_seen = 0;
    {
        EventStreamClient page(running.port, running.cookie());
        (void)running.shell().emit("bootstrap", json { { "n", 1 } });
        last_seen = page.next().value().id;
        page.close();
    }
    (void)running.shell().emit("bootstrap", json { { "n", 2 } });
    (void)running.shell().emit("bootstrap", json { { "n", 3 } });

    // Reconnecting with the last id seen replays from the shell's history only the events after
    // it, in order.
    EventStreamClient page(running.port, running.cookie(), last_seen);
    // Each frame's data is the event name and the payload wrapped in one JSON object.
    EXPECT_EQ(page.next().value().data, R"({"event":"bootstrap","payload":{"n":2}})");
    EXPECT_EQ(page.next().value().data, R"({"event":"bootstrap","payload":{"n":3}})");
}

TEST(LoopbackShellEvents, APageThatStopsReadingIsDroppedWithoutHoldingUpTheOthers)
{
    LoopbackShellOptions options;
    // A 256 KiB backlog per listener.
    options.event_limits.listener_backlog_bytes = 256 * 1024;
    RunningShell running(options);
    // The stalled client reads nothing until all emits are done.
    EventStreamClient stalled(running.port, running.cookie(), std::nullopt, 4096);
    EventStreamClient reading(running.port, running.cookie());

    // 6 MiB: more than the stalled page's socket buffers (the shell's send buffer grows to
    // 4 MiB at most under Linux's default tcp_wmem) and its backlog together. Emitted in
    // bursts that fit the backlog and that the reading page takes in before the next one, so
    // only the stalled page falls behind.
    std::string const filler(16 * 1024, 'x');
    // 48 bursts of 8 events of 16 KiB make 6 MiB; one burst is 128 KiB, which fits the 256 KiB
    // backlog.
    constexpr int kBursts = 48, kPerBurst = 8;
    std::uint64_t expected = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
        for (int i = 0; i < kPerBurst; ++i)
            ASSERT_TRUE(running.shell().emit("bootstrap", json { { "fill", filler } }));
        for (int i = 0; i < kPerBurst; ++i) {
            auto frame = reading.next();
            ASSERT_TRUE(frame);
            // The reading page gets every event, with consecutive ids, so the stalled one never
            // held it up.
            ASSERT_EQ(frame->id, ++expected);
        }
    }

    // The stalled page gets a gapless prefix, then the end of its stream.
    std::uint64_t stalled_last = 0;
    // next() returns empty once the shell ends the stalled page's stream.
    while (auto frame = stalled.next()) {
        ASSERT_EQ(frame->id, stalled_last + 1);
        stalled_last = frame->id;
    }
    // Fewer frames than were emitted: the stalled page was dropped, not served to the end.
    EXPECT_LT(stalled_last, expected);
}

TEST(LoopbackShellLifetime, TheWindowClosesWhenThePageIsGoneForTheIdleTime)
{
    LoopbackShellOptions options;
    // A short idle time keeps the test quick.
    options.idle_close = 300ms;
    RunningShell running(options);

    // Before any page has connected the shell waits however long it takes.
    EXPECT_FALSE(running.wait_for_exit(1s));

    {
        EventStreamClient page(running.port, running.cookie());
        page.close();
        // A reload: the new stream comes back well within the idle time.
        EventStreamClient reloaded(running.port, running.cookie());
        // The reloaded stream is open, so the shell must not close within this second.
        EXPECT_FALSE(running.wait_for_exit(1s));
    }

    // Both streams are closed by now, so run() returns once the 300 ms pass.
    auto result = running.wait_for_exit(10s);
    ASSERT_TRUE(result);
    // alternate() gives the error's full text in the failure message.
    ASSERT_TRUE(result->ok()) << result->error().alternate();
    EXPECT_EQ(result->value(), 0);
}

TEST(LoopbackShellLifetime, SigtermEndsTheLoopWithTheSignalStatus)
{
    RunningShell running;
    // The signal goes to this process, where the running shell turns it into its status.
    std::raise(SIGTERM);
    auto result = running.wait_for_exit(10s);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->ok());
    // run() returns normally with 128 plus the signal's number rather than failing.
    EXPECT_EQ(result->value(), 128 + SIGTERM);
}

TEST(LoopbackShellLifetime, AFixedPortIsUsedAndATakenOneIsReported)
{
    asio::io_context io;
    // Binding port 0 gets a free port from the system, and the acceptor keeps holding it.
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto const port = taken.local_endpoint().port();

    LoopbackShellOptions options;
    options.port = port;
    // Keeps the failing run from opening a browser.
    options.open_browser = false;
    asio::thread_pool workers(1);
    LoopbackShell shell(options, workers.get_executor());
    // run() fails while starting to listen, and the error is returned instead of thrown.
    auto result = shell.run(WindowConfig {}, [](WindowShell&) {});
    ASSERT_FALSE(result);
    // Each context is joined to the system's error text with ": ".
    EXPECT_EQ(result.error().alternate(),
              "starting the loopback shell: listening on 127.0.0.1:" + std::to_string(port) + ": Address already in use");

    // Once the port is released, a shell asked for it listens on that exact port.
    taken.close();
    LoopbackShellOptions free_options;
    free_options.port = port;
    RunningShell running(free_options);
    EXPECT_EQ(running.port, port);
}

} // namespace
} // namespace zarn::shell
