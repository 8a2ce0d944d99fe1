/*
 * Checks the pure HTTP helpers of the loopback shell through tables of cases: policy composition,
 * command argument parsing, command replies, the order of the access checks in route_request, and
 * gzip negotiation for carried files. Each test builds a request head or input text, calls one
 * function, and compares the status, the text or the chosen route. The routing tests share one
 * fixed port, 4242, and a token of 64 'a' characters, so the cookie name and value agree with the
 * context.
 */
#include "shell/http_routes.h"

#include "shell/access_guard.h"
#include "util/gzip.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace zarn::shell {

// The embedding of src/shell/testdata/embed_fixture (see CMakeLists.txt).
std::span<CarriedFile const> embed_fixture_files();

namespace {

using json = nlohmann::ordered_json;

// Existing directives gain the origin or hashes at their end, missing ones are created from 'self'
// in the order script-src then connect-src, and an empty hash list leaves script-src untouched.
TEST(PagePolicy, TheShellOriginAndScriptHashesJoinTheirDirectives)
{
    std::array<std::string_view const, 2> hashes { "'sha256-AAA='", "'sha256-BBB='" };
    struct Case {
        std::string base;
        std::span<std::string_view const> hashes;
        std::string policy;
    };
    // The third case shows stray spaces and empty ";;" segments dropped from the base policy
    // before directives are joined with "; ".
    for (auto const& [base, case_hashes, policy] : std::vector<Case> {
             { "default-src 'self'; script-src 'self'; connect-src 'self' ipc:", {},
               "default-src 'self'; script-src 'self'; connect-src 'self' ipc: http://127.0.0.1:4242" },
             { "script-src 'self'; connect-src 'self' ipc:", hashes,
               "script-src 'self' 'sha256-AAA=' 'sha256-BBB='; connect-src 'self' ipc: http://127.0.0.1:4242" },
             { " default-src 'self' ;; ", hashes,
               "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; connect-src 'self' "
               "http://127.0.0.1:4242" },
             // A directive whose name merely starts the same is left alone.
             { "script-src-elem 'self'; connect-src-x a", {},
               "script-src-elem 'self'; connect-src-x a; connect-src 'self' http://127.0.0.1:4242" },
         }) {
        EXPECT_EQ(compose_page_policy(base, "http://127.0.0.1:4242", case_hashes), policy) << base;
    }
}

// Expected outcomes are either the dumped arguments, whose key order follows the body because
// ordered_json keeps insertion order, or the exact refusal text.
TEST(CommandArgs, OnlyAJsonObjectWithoutDuplicateKeysIsAccepted)
{
    struct Case {
        std::string body;
        std::string outcome; // the arguments as JSON text, or the error text
    };
    // Duplicate keys are refused at any depth, even inside an array, while the same key in two
    // sibling objects is accepted; a second top-level value and an invalid UTF-8 byte are also
    // refused.
    for (auto const& [body, outcome] : std::vector<Case> {
             { "", "{}" },
             { R"({"args":{"commit":null,"include_desktop":true}})", R"({"args":{"commit":null,"include_desktop":true}})" },
             { R"( {"installRoot":"C:\\Z"} )", R"({"installRoot":"C:\\Z"})" },
             { "null", "malformed command arguments: expected a JSON object of named arguments, got null" },
             { "\"x\"", "malformed command arguments: expected a JSON object of named arguments, got string" },
             { "{", "malformed command arguments: invalid JSON at byte 2" },
             { "{} {}", "malformed command arguments: invalid JSON at byte 4" },
             { "{\"a\":\"\xff\"}", "malformed command arguments: invalid JSON at byte 7" },
             { R"({"a":1,"a":2})", "malformed command arguments: duplicate key \"a\"" },
             { R"({"a":{"b":1},"c":{"b":2}})", R"({"a":{"b":1},"c":{"b":2}})" },
             { R"([{"b":1,"b":1}])", "malformed command arguments: duplicate key \"b\"" },
         }) {
        auto args = parse_command_args(body);
        // The error's alternate() text is compared because that is the text the shell sends back
        // with 400.
        EXPECT_EQ(args ? args.value().dump() : args.error().alternate(), outcome) << body;
    }
}

TEST(CommandReplies, TheReplyIsAlwaysValidUtf8Json)
{
    // The lone byte 0xff is not valid UTF-8, so the value string becomes U+FFFD, the three bytes
    // EF BF BD.
    auto ok = command_reply(CommandReply(json("\xff")), 11, true);
    EXPECT_EQ(ok.body(), "{\"ok\":true,\"value\":\"\xEF\xBF\xBD\"}");
    auto failed = command_reply(CommandReply(Error("a \"quoted\"\nline").context("outer")), 11, true);
    // Parsed back rather than compared as text so the test does not depend on how quotes and the
    // newline are escaped; context prefixes "outer: " to the inner message.
    EXPECT_EQ(json::parse(failed.body()), (json { { "ok", false }, { "error", "outer: a \"quoted\"\nline" } }));
}

// The order of the checks decides what a stranger can learn: nothing about commands or
// files without the cookie, nothing at all under a foreign Host name.
TEST(Routing, AStrangerLearnsNothingBeforeTheAccessChecks)
{
    RouteContext context { .port = 4242,
                           .token = std::string(64, 'a'),
                           .base_policy = "default-src 'self'",
                           .files = {},
                           .has_command = [](std::string_view name) { return name == "get_mode"; } };
    auto head = [](http::verb method, std::string target, std::string host, bool cookie, std::string origin = "") {
        http::request_header<> head;
        head.method(method);
        head.target(target);
        head.version(11);
        head.set(http::field::host, host);
        if (cookie)
            head.set(http::field::cookie, "zarn_shell_4242=" + std::string(64, 'a'));
        if (!origin.empty())
            head.set(http::field::origin, origin);
        return head;
    };
    // Any route that is not a Response maps to 0, so a case that wrongly reaches a command or
    // stream fails every status expectation.
    auto status = [&](http::request_header<> const& request) {
        auto route = route_request(request, context);
        if (auto* response = std::get_if<Response>(&route))
            return response->result_int();
        return 0u;
    };

    // A foreign Host name is refused with 403 even with a valid cookie and origin: the Host check
    // comes first.
    EXPECT_EQ(status(head(http::verb::post, "/ipc/nope", "evil:4242", true, "http://127.0.0.1:4242")), 403u);
    // A correct token in the query does not get past a foreign Host either.
    EXPECT_EQ(status(head(http::verb::get, "/?token=" + std::string(64, 'a'), "evil:4242", false)), 403u);
    EXPECT_EQ(status(head(http::verb::post, "/ipc/nope", "127.0.0.1:4242", false, "http://127.0.0.1:4242")), 401u);
    // An unknown path without the cookie gets 401, not 404, so a stranger cannot tell which files
    // exist.
    EXPECT_EQ(status(head(http::verb::get, "/nope", "127.0.0.1:4242", false)), 401u);
    // Only with Host and cookie accepted is a foreign Origin judged, and only after that does a
    // missing command give 404.
    EXPECT_EQ(status(head(http::verb::post, "/ipc/nope", "127.0.0.1:4242", true, "http://evil")), 403u);
    EXPECT_EQ(status(head(http::verb::post, "/ipc/nope", "127.0.0.1:4242", true, "http://127.0.0.1:4242")), 404u);

    auto call = route_request(head(http::verb::post, "/ipc/get_mode?x=1", "localhost:4242", true, "http://localhost:4242"),
                              context);
    ASSERT_TRUE(std::holds_alternative<CallCommand>(call));
    EXPECT_EQ(std::get<CallCommand>(call).name, "get_mode");

    auto events = head(http::verb::get, "/events", "127.0.0.1:4242", true);
    events.set("Last-Event-ID", "17");
    auto open = route_request(events, context);
    ASSERT_TRUE(std::holds_alternative<OpenEventStream>(open));
    EXPECT_EQ(std::get<OpenEventStream>(open).last_event_id, 17u);
    // "17x" is not wholly digits, so the id is dropped instead of being read as 17, and the stream
    // still opens.
    events.set("Last-Event-ID", "17x");
    EXPECT_EQ(std::get<OpenEventStream>(route_request(events, context)).last_event_id, std::nullopt);
}

TEST(Routing, CarriedTextGoesCompressedToClientsThatTakeGzipAndInflatedToTheRest)
{
    RouteContext context { .port = 4242,
                           .token = std::string(64, 'a'),
                           .base_policy = "default-src 'self'",
                           .files = embed_fixture_files(),
                           .has_command = [](std::string_view) { return false; } };
    auto const* page = find_carried_file(context.files, "/index.html");
    // The fixture's page is stored gzipped; plain below is its inflated form, the body expected
    // for clients that do not take gzip.
    ASSERT_EQ(page->content_encoding, "gzip");
    std::string const compressed(page->bytes.begin(), page->bytes.end());
    std::string const plain = gunzip(page->bytes).value();

    auto get = [&](std::string target, char const* accept_encoding) {
        http::request_header<> head;
        head.method(http::verb::get);
        head.target(target);
        head.version(11);
        head.set(http::field::host, "127.0.0.1:4242");
        head.set(http::field::cookie, "zarn_shell_4242=" + std::string(64, 'a'));
        if (accept_encoding)
            head.set(http::field::accept_encoding, accept_encoding);
        auto route = route_request(head, context);
        EXPECT_TRUE(std::holds_alternative<Response>(route));
        return std::get<Response>(std::move(route));
    };

    struct Case {
        char const* accept_encoding; // nullptr: no header
        bool gzip;
    };
    // q=0 refuses gzip even with a wildcard present, a wildcard with a nonzero weight accepts it,
    // the coding name is matched case-insensitively, and "identity" alone means inflated.
    for (auto const& c : std::vector<Case> {{nullptr, false},
                                            {"gzip, deflate, br, zstd", true},
                                            {"GZIP;q=0.5", true},
                                            {"gzip;q=0", false},
                                            {"gzip;q=0.0, *", false},
                                            {"br, *;q=0.1", true},
                                            {"*;q=0", false},
                                            {"identity", false}}) {
        // "/" serves the start page, /index.html by default.
        auto const response = get("/", c.accept_encoding);
        std::string const label = c.accept_encoding ? c.accept_encoding : "(none)";
        EXPECT_EQ(response.result_int(), 200u) << label;
        // Vary is sent for a compressed file whichever body is chosen, so caches keep the two
        // bodies apart.
        EXPECT_EQ(response[http::field::vary], "Accept-Encoding") << label;
        EXPECT_EQ(response[http::field::content_encoding], c.gzip ? "gzip" : "") << label;
        EXPECT_EQ(response.body(), c.gzip ? compressed : plain) << label;
    }

    // A file not worth compressing is sent as it is, without Vary.
    auto const script = get("/assets/app-1a2b.js", "gzip");
    // The script is carried uncompressed, so even a client that takes gzip gets the raw bytes with
    // neither Content-Encoding nor Vary.
    EXPECT_EQ(script.body(), "export const x = 1;\n");
    EXPECT_EQ(script[http::field::content_encoding], "");
    EXPECT_EQ(script[http::field::vary], "");
}

} // namespace
} // namespace zarn::shell
