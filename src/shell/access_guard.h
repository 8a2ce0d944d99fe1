#pragma once

// The access rules of the loopback shell: who may talk to the HTTP server on 127.0.0.1. Any
// program on the machine can open a socket to the port, and any web site the user visits can
// make the browser send requests to it, so nothing is served on reachability alone. The shell
// prints one address carrying a random per-process token; the browser that opens it trades
// the token for a cookie, and every later request must carry that cookie. The Host header
// must name the shell itself (a DNS-rebound name does not), and requests that act (commands,
// the event stream) must come from the shell's own origin. These are plain functions over
// header texts; the router (http_routes.h) applies them in order.

#include "util/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace zarn::shell {

// 32 bytes from the system's cryptographic random generator, as 64 lower-case hex digits.
Result<std::string> make_access_token();

// Compares a presented secret with the expected one in time that does not depend on where
// they differ, so that the token cannot be guessed byte by byte from response times.
bool same_secret(std::string_view presented, std::string_view expected);

// The cookie is named after the port: browsers share cookies between all ports of a host, and
// a second shell running at the same time must not overwrite the first one's cookie.
std::string access_cookie_name(unsigned short port);

// The Set-Cookie value that grants access: HttpOnly (no script reads it), SameSite=Strict (no
// other site's page makes the browser send it), for every path.
std::string access_cookie(unsigned short port, std::string_view token);

// Whether a Cookie header ("a=1; b=2") holds a cookie of this name whose value is the token.
bool has_access_cookie(std::string_view cookie_header, std::string_view name, std::string_view token);

// The value of the first query parameter of this name in a query string ("a=1&token=x"), as
// written (the token is hex, so no decoding is needed).
std::optional<std::string_view> find_query_parameter(std::string_view query, std::string_view name);

// "127.0.0.1:PORT" or "localhost:PORT" (the name in any letter case): the only Host values
// the shell answers. Any other name may be an attacker's DNS name rebound to 127.0.0.1.
bool is_own_host(std::string_view host, unsigned short port);

// "http://127.0.0.1:PORT", the address the shell prints and its pages' origin.
std::string own_origin(unsigned short port);

// "http://127.0.0.1:PORT" or "http://localhost:PORT", exactly as browsers serialise them.
bool is_own_origin(std::string_view origin, unsigned short port);

} // namespace zarn::shell
