#include "shell/access_guard.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>

namespace zarn::shell {

namespace {

// Only spaces and tabs are stripped, from both ends, so "name = value" still matches while other
// whitespace stays part of the text.
std::string_view trim_spaces(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast to unsigned char keeps std::tolower defined for bytes above 127; the comparison
        // folds ASCII letters only.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

} // namespace

Result<std::string> make_access_token()
{
    std::array<unsigned char, 32> bytes {};
    // RAND_bytes returns 1 on success; on any other result, the oldest queued OpenSSL error
    // becomes the error text.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::array<char, 256> reason {};
        ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
        return Error(reason.data()).context("drawing the shell's access token from the random generator");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    // Each byte becomes two digits, high nibble first: 0xa7 gives "a7", so 32 bytes give 64
    // characters.
    for (unsigned char byte : bytes) {
        token.push_back(digits[byte >> 4]);
        token.push_back(digits[byte & 0x0f]);
    }
    return token;
}

bool same_secret(std::string_view presented, std::string_view expected)
{
    // The length is no secret (every token has 64 digits); the content is.
    if (presented.size() != expected.size() || expected.empty())
        return false;
    // CRYPTO_memcmp reads every byte whatever the first difference is, and yields 0 only when all
    // of them match.
    return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

std::string access_cookie_name(unsigned short port) { return "zarn_shell_" + std::to_string(port); }

std::string access_cookie(unsigned short port, std::string_view token)
{
    // For port 4242 and token "ab", this gives "zarn_shell_4242=ab; HttpOnly; SameSite=Strict;
    // Path=/".
    return access_cookie_name(port) + "=" + std::string(token) + "; HttpOnly; SameSite=Strict; Path=/";
}

bool has_access_cookie(std::string_view cookie_header, std::string_view name, std::string_view token)
{
    // Every cookie of that name is tried: a browser may hold an old one beside the current.
    bool found = false;
    // Pieces without '=' or with another name are skipped. In "zarn_shell_4242=stale;
    // zarn_shell_4242=0123abcd", the first comparison fails and the second sets found.
    while (!cookie_header.empty()) {
        auto end = cookie_header.find(';');
        auto pair = trim_spaces(cookie_header.substr(0, end));
        cookie_header = end == std::string_view::npos ? std::string_view() : cookie_header.substr(end + 1);
        auto equals = pair.find('=');
        if (equals == std::string_view::npos || trim_spaces(pair.substr(0, equals)) != name)
            continue;
        // same_secret sits left of || so it still runs for each candidate after a match.
        found = same_secret(trim_spaces(pair.substr(equals + 1)), token) || found;
    }
    return found;
}

std::optional<std::string_view> find_query_parameter(std::string_view query, std::string_view name)
{
    // Pairs are neither trimmed nor decoded, and the first pair whose name matches wins:
    // "x=1&token=abc&token=def" gives "abc".
    while (!query.empty()) {
        auto end = query.find('&');
        auto pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        auto equals = pair.find('=');
        // With no '=', substr(0, npos) is the whole pair, so a bare "token" matches with an empty
        // value.
        if (pair.substr(0, equals) == name)
            return equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    }
    return std::nullopt;
}

bool is_own_host(std::string_view host, unsigned short port)
{
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port))
        return false;
    auto name = host.substr(0, colon);
    return name == "127.0.0.1" || equals_ignoring_case(name, "localhost");
}

std::string own_origin(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); }

bool is_own_origin(std::string_view origin, unsigned short port)
{
    auto suffix = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
}

} // namespace zarn::shell
