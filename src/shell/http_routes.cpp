/*
 * Decides from the request head alone what the shell's local HTTP server does, and builds the
 * responses. route_request checks, in order, the Host header, a token in a GET query, the access
 * cookie and then the path. /ipc/<name> becomes a CallCommand, /events becomes an OpenEventStream,
 * and any other GET is served from the carried files. parse_command_args, command_reply and
 * to_json_text handle a command's body and answer. compose_page_policy builds each HTML page's
 * Content-Security-Policy from a base policy, the shell's origin and the page's script hashes.
 */
#include "shell/http_routes.h"

#include "shell/access_guard.h"
#include "util/gzip.h"
#include "util/utf8.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <charconv>
#include <set>
#include <vector>

namespace zarn::shell {

namespace {

// The command name is the rest of the path after this prefix; "/ipc/start_bootstrap" names
// start_bootstrap.
constexpr std::string_view kCommandPrefix = "/ipc/";
constexpr std::string_view kEventsPath = "/events";

// Beast answers this for whole messages only; the router has the head alone.
bool wants_keep_alive(http::request_header<> const& head)
{
    // HTTP/1.1 (version 11) stays open unless "close" is listed; HTTP/1.0 (version 10) closes
    // unless "keep-alive" is listed.
    http::token_list connection(head[http::field::connection]);
    return head.version() >= 11 ? !connection.exists("close") : connection.exists("keep-alive");
}

void set_common_headers(Response& response)
{
    // Set on every response built here, refusals and redirects included.
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
}

Response not_allowed(http::request_header<> const& head, std::string_view path, std::string_view allowed)
{
    // The Allow header lists the one method the path accepts, and the text repeats it for a
    // reader.
    auto response = refusal(http::status::method_not_allowed,
                            "method " + std::string(head.method_string()) + " not allowed for " +
                                utf8::lossy(path) + "; use " + std::string(allowed),
                            head.version());
    response.set(http::field::allow, allowed);
    return response;
}

std::string_view cache_control_for(std::string_view path, std::string_view mime_type)
{
    // The page itself must always be fetched anew (it names the current script bundle); the
    // bundles under /assets/ carry a content hash in their names and never change.
    if (mime_type.starts_with("text/html"))
        return "no-store";
    if (path.starts_with("/assets/"))
        return "public, max-age=31536000, immutable";
    // Other files may be cached but must be revalidated on each use.
    return "no-cache";
}

// Whether an Accept-Encoding value admits gzip: named, or covered by "*", with a weight other
// than zero. A client that sends no such header gets the plain bytes.
bool accepts_gzip(std::string_view accept_encoding)
{
    // The first q parameter decides, and a weight that does not parse counts as 1. So "gzip;q=0"
    // gives 0, while "gzip;q=abc" gives 1.
    auto const weight_of = [](http::param_list const& params) {
        for (auto const& [name, value] : params) {
            if (boost::beast::iequals(name, "q")) {
                double weight = 1;
                auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), weight);
                return error == std::errc() ? weight : 1.0;
            }
        }
        return 1.0;
    };
    std::optional<double> named;
    std::optional<double> wildcard;
    // A later listing of the same coding overrides an earlier one.
    for (auto const& [coding, params] : http::ext_list(accept_encoding)) {
        if (boost::beast::iequals(coding, "gzip") || boost::beast::iequals(coding, "x-gzip"))
            named = weight_of(params);
        else if (coding == "*")
            wildcard = weight_of(params);
    }
    // A named gzip entry wins over the wildcard: "gzip;q=0, *" refuses gzip, and "*;q=0.5" accepts
    // it. An empty header has neither, so plain bytes are sent.
    return named ? *named > 0 : wildcard.value_or(0) > 0;
}

Response serve_file(http::request_header<> const& head, std::string_view path, RouteContext const& context)
{
    // "/" stands for the configured start page, and the cache policy below is chosen by the start
    // page's path.
    if (path == "/")
        path = context.start_page;
    auto const* file = find_carried_file(context.files, path);
    if (file == nullptr)
        return refusal(http::status::not_found, "not found: " + utf8::lossy(path), head.version());

    Response response(http::status::ok, head.version());
    set_common_headers(response);
    response.set(http::field::content_type, file->mime_type);
    response.set(http::field::cache_control, cache_control_for(path, file->mime_type));
    // Only HTML pages get a CSP, built with that page's own inline script hashes.
    if (file->mime_type.starts_with("text/html")) {
        response.set("Content-Security-Policy",
                     compose_page_policy(context.base_policy, own_origin(context.port), file->script_hashes));
    }
    if (file->content_encoding.empty()) {
        response.body().assign(reinterpret_cast<char const*>(file->bytes.data()), file->bytes.size());
    } else {
        // Vary is set whenever the carried bytes are compressed, because the same URL then answers
        // differently by Accept-Encoding.
        response.set(http::field::vary, "Accept-Encoding");
        if (accepts_gzip(head[http::field::accept_encoding])) {
            response.set(http::field::content_encoding, file->content_encoding);
            response.body().assign(reinterpret_cast<char const*>(file->bytes.data()), file->bytes.size());
        } else {
            // Clients without gzip get the bytes decompressed on each request. A decompression
            // failure becomes a 500 rather than a broken body.
            auto plain = gunzip(file->bytes);
            if (!plain) {
                return refusal(http::status::internal_server_error,
                               "carried file " + std::string(path) + " is damaged: " + plain.error().alternate(),
                               head.version());
            }
            response.body() = std::move(plain).value();
        }
    }
    response.keep_alive(wants_keep_alive(head));
    response.prepare_payload();
    return response;
}

// Trades a valid token for the access cookie and sends the browser to the same path
// without the query, so the token leaves the address bar and the history.
Response exchange_token(http::request_header<> const& head, std::string_view path, RouteContext const& context)
{
    Response response(http::status::see_other, head.version());
    set_common_headers(response);
    // Location is the request path with the whole query dropped, so other query parameters are
    // dropped along with the token.
    response.set(http::field::location, path);
    response.set(http::field::set_cookie, access_cookie(context.port, context.token));
    // The redirect carries the cookie, so it must not be cached.
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(wants_keep_alive(head));
    response.prepare_payload();
    return response;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Every character must be a digit and the text non-empty: "12x", " 12" and "" all give
    // nullopt. A value beyond 64 bits fails inside from_chars.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

} // namespace

Response refusal(http::status status, std::string text, unsigned version)
{
    Response response(status, version);
    set_common_headers(response);
    // Refusal texts are plain UTF-8 text, never cached.
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(text);
    // The request's body may be unread; the connection cannot carry another request.
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

Route route_request(http::request_header<> const& head, RouteContext const& context)
{
    auto const version = head.version();
    // Used only in the text of the Host refusal.
    auto const& port_text = std::to_string(context.port);

    // Runs before every other check, so a request with a foreign Host gets 403 whatever token or
    // cookie it carries.
    if (!is_own_host(head[http::field::host], context.port)) {
        return refusal(http::status::forbidden,
                       "forbidden: the Host header must be 127.0.0.1:" + port_text + " or localhost:" + port_text,
                       version);
    }

    std::string_view target = head.target();
    auto question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    if (head.method() == http::verb::get) {
        // A query token is judged only on GET. A match redirects to set the cookie, and a mismatch
        // is refused even if a valid cookie is present. Other methods ignore the query and fall
        // through to the cookie check.
        if (auto token = find_query_parameter(query, "token")) {
            if (same_secret(*token, context.token))
                return exchange_token(head, path, context);
            return refusal(http::status::unauthorized,
                           "unauthorized: the token in this address is not the running shell's; open the "
                           "address it printed after ZARN_SHELL_URL",
                           version);
        }
    }

    // From here on, every route needs the access cookie for this port and token.
    if (!has_access_cookie(head[http::field::cookie], access_cookie_name(context.port), context.token)) {
        return refusal(http::status::unauthorized,
                       "unauthorized: open the address the shell printed after ZARN_SHELL_URL to get access", version);
    }

    if (path.starts_with(kCommandPrefix)) {
        // The method is checked before the origin, so a GET to /ipc/x gets 405, not 403.
        if (head.method() != http::verb::post)
            return not_allowed(head, path, "POST");
        // Commands act, so they must come from the shell's own page. Browsers send Origin on
        // every POST, so a missing one is refused too.
        if (!is_own_origin(head[http::field::origin], context.port)) {
            return refusal(http::status::forbidden,
                           "forbidden: commands must come from this shell's own origin (" + own_origin(context.port) +
                               ")",
                           version);
        }
        std::string name(path.substr(kCommandPrefix.size()));
        // An unknown command name is refused before the body size is looked at.
        if (!context.has_command(name))
            return refusal(http::status::not_found, "command " + utf8::lossy(name) + " not found", version);
        // Only a declared Content-Length is judged here. A value that does not parse, such as "12
        // " or "-1", is refused as too large as well.
        if (auto length = head[http::field::content_length]; !length.empty()) {
            auto size = parse_decimal(length);
            if (!size || *size > kCommandBodyLimit) {
                return refusal(http::status::payload_too_large,
                               "command arguments too large: at most " + std::to_string(kCommandBodyLimit) + " bytes",
                               version);
            }
        }
        // The body is not read here; the route carries only the command name.
        return CallCommand { std::move(name) };
    }

    if (path == kEventsPath) {
        if (head.method() != http::verb::get)
            return not_allowed(head, path, "GET");
        // Browsers leave Origin out of a same-origin EventSource request, so only a present
        // Origin is judged; the SameSite=Strict cookie already keeps other sites out.
        if (auto origin = head[http::field::origin]; !origin.empty() && !is_own_origin(origin, context.port)) {
            return refusal(http::status::forbidden,
                           "forbidden: the event stream is only for this shell's own origin (" +
                               own_origin(context.port) + ")",
                           version);
        }
        // A missing or unparsable Last-Event-ID gives nullopt.
        return OpenEventStream { parse_decimal(head["Last-Event-ID"]) };
    }

    // Any other path must be a GET for a carried file.
    if (head.method() != http::verb::get)
        return not_allowed(head, path, "GET");
    return serve_file(head, path, context);
}

Result<nlohmann::ordered_json> parse_command_args(std::string_view body)
{
    // An empty body counts as no arguments, that is, an empty object.
    if (body.empty())
        return nlohmann::ordered_json::object();

    // JSON leaves duplicate keys undefined and the parser would keep the last one silently;
    // the page never sends them, so a body holding one is refused rather than guessed at.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    // Called for each parse event, the callback keeps a stack of key sets, one per open object.
    // The same key may appear in sibling or nested objects, but {"a":1,"a":2} records "a". Only
    // the first duplicate is reported, and returning true keeps every value.
    auto note_keys = [&](int, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
        using Event = nlohmann::ordered_json::parse_event_t;
        if (event == Event::object_start) {
            open_objects.emplace_back();
        } else if (event == Event::object_end) {
            open_objects.pop_back();
        } else if (event == Event::key && !open_objects.back().insert(parsed.get<std::string>()).second) {
            if (!duplicate)
                duplicate = parsed.get<std::string>();
        }
        return true;
    };

    nlohmann::ordered_json args;
    try {
        args = nlohmann::ordered_json::parse(body.begin(), body.end(), note_keys);
    } catch (nlohmann::ordered_json::parse_error const& error) {
        // error.byte places the fault in the body for the message.
        return Error("malformed command arguments: invalid JSON at byte " + std::to_string(error.byte));
    }
    if (duplicate)
        return Error("malformed command arguments: duplicate key \"" + *duplicate + "\"");
    // Arguments are named, so valid JSON that is not an object is refused; "[1]" gives "... got
    // array".
    if (!args.is_object()) {
        return Error("malformed command arguments: expected a JSON object of named arguments, got " +
                     std::string(args.type_name()));
    }
    return args;
}

std::string to_json_text(nlohmann::ordered_json const& value)
{
    // Compact output in which invalid UTF-8 is replaced rather than throwing, so a reply or event
    // can always be sent.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Response command_reply(CommandReply const& reply, unsigned version, bool keep_alive)
{
    Response response(http::status::ok, version);
    set_common_headers(response);
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    // The reply is HTTP 200 either way; success and failure are told apart by the "ok" member, as
    // in {"ok":false,"error":"..."}.
    if (reply.ok())
        response.body() = R"({"ok":true,"value":)" + to_json_text(reply.value()) + "}";
    else
        response.body() = R"({"ok":false,"error":)" + to_json_text(reply.error().alternate()) + "}";
    response.keep_alive(keep_alive);
    response.prepare_payload();
    return response;
}

std::string compose_page_policy(std::string_view base_policy, std::string_view origin,
                                std::span<std::string_view const> script_hashes)
{
    // Each hash gets a leading space, ready to append to a directive.
    std::string hashes;
    for (auto hash : script_hashes) {
        hashes += ' ';
        hashes += hash;
    }

    std::string policy;
    bool saw_connect = false;
    bool saw_script = false;
    auto append_directive = [&](std::string_view directive) {
        if (!policy.empty())
            policy += "; ";
        policy += directive;
    };
    // The base policy is split on ';', each directive is trimmed of spaces, empty ones are
    // dropped, and the rest are rejoined with "; ".
    while (!base_policy.empty()) {
        auto end = base_policy.find(';');
        auto directive = base_policy.substr(0, end);
        base_policy = end == std::string_view::npos ? std::string_view() : base_policy.substr(end + 1);
        while (!directive.empty() && directive.front() == ' ')
            directive.remove_prefix(1);
        while (!directive.empty() && directive.back() == ' ')
            directive.remove_suffix(1);
        if (directive.empty())
            continue;
        std::string text(directive);
        // Matches the whole directive name, alone or followed by a space. The origin is appended
        // to an existing connect-src, and the hashes to an existing script-src.
        if (directive.starts_with("connect-src ") || directive == "connect-src") {
            text += ' ';
            text += origin;
            saw_connect = true;
        } else if (directive.starts_with("script-src ") || directive == "script-src") {
            text += hashes;
            saw_script = true;
        }
        append_directive(text);
    }
    // Without a base script-src, one with 'self' is added only when there are hashes, while a
    // connect-src is always ensured. For example, base "default-src 'self'" with hash h and origin
    // o yields "default-src 'self'; script-src 'self' h; connect-src 'self' o".
    if (!saw_script && !hashes.empty())
        append_directive("script-src 'self'" + hashes);
    if (!saw_connect)
        append_directive("connect-src 'self' " + std::string(origin));
    return policy;
}

} // namespace zarn::shell
