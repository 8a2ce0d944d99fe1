#pragma once

// The loopback shell's HTTP protocol without the sockets: route_request() judges a request
// head and says what the connection does next (answer at once, read the body and call a
// command, or open the event stream), the other functions build the bodies of command calls
// and their replies. Every access rule of access_guard.h is applied here, in one fixed order,
// before anything reaches a command handler or a carried file; docs/ipc.md describes the
// protocol for the page's side.

#include "shell/carried_files.h"
#include "shell/window_shell.h"

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zarn::shell {

namespace http = boost::beast::http;

using Response = http::response<http::string_body>;

// The largest command body the shell reads; larger bodies are refused with 413.
inline constexpr std::size_t kCommandBodyLimit = 64 * 1024;

// What the router knows about the shell; fixed once the shell listens.
struct RouteContext {
    unsigned short port = 0;
    std::string token;
    std::string base_policy; // the page's CSP before the shell's additions
    std::string start_page = "/index.html"; // what "/" serves
    std::span<CarriedFile const> files;
    std::function<bool(std::string_view name)> has_command;
};

// Read the body (at most kCommandBodyLimit bytes), then run the command of this name.
struct CallCommand {
    std::string name;
};

// Answer with the event stream, replaying what the listener missed after last_event_id.
struct OpenEventStream {
    std::optional<std::uint64_t> last_event_id;
};

// A Response is either a carried file, the token redirect, or a refusal (status 400 and up,
// text/plain body, "Connection: close").
using Route = std::variant<Response, CallCommand, OpenEventStream>;

Route route_request(http::request_header<> const& head, RouteContext const& context);

// The named arguments from a command body: a JSON object, or an empty body for none. The
// error text is the one refusal answers with 400.
Result<nlohmann::ordered_json> parse_command_args(std::string_view body);

// The reply to a command that ran: 200 with {"ok":true,"value":...} or
// {"ok":false,"error":"<text>"}.
Response command_reply(CommandReply const& reply, unsigned version, bool keep_alive);

// A refusal: the status, the text as a text/plain body, and "Connection: close".
Response refusal(http::status status, std::string text, unsigned version);

// The page's content security policy: the base policy with the shell's origin added to
// connect-src and the page's inline script hashes added to script-src (each directive is
// created from 'self' when the base policy lacks it).
std::string compose_page_policy(std::string_view base_policy, std::string_view origin,
                                std::span<std::string_view const> script_hashes);

// A JSON value as text that is always valid UTF-8: strings holding invalid bytes (a
// path, a script's output line) get U+FFFD instead of making the serialiser throw.
std::string to_json_text(nlohmann::ordered_json const& value);

} // namespace zarn::shell
