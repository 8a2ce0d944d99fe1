/*
 * Checks the access-guard functions with table-driven cases for port 4242: token format and
 * uniqueness, secret comparison on equal, altered, shorter, longer and empty input, cookie lookup
 * among other cookies, query lookup by exact name, and Host and Origin acceptance.
 */
#include "shell/access_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::shell {
namespace {

TEST(AccessGuard, TokensAre256RandomBitsInHex)
{
    // Two separate draws are compared; at 256 bits, equal results are not expected.
    auto first = make_access_token();
    auto second = make_access_token();
    ASSERT_TRUE(first && second);
    EXPECT_THAT(first.value(), ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_NE(first.value(), second.value());
}

TEST(AccessGuard, OnlyTheExactSecretMatches)
{
    // The rows hold the exact token, a different last digit, one digit short, one digit extra, and
    // empty.
    std::string const token(64, 'a');
    struct Case {
        std::string presented;
        bool matches;
    };
    for (auto const& [presented, matches] : std::vector<Case> {
             { token, true },
             { std::string(63, 'a') + "b", false },
             { std::string(63, 'a'), false },
             { token + "a", false },
             { "", false },
         }) {
        EXPECT_EQ(same_secret(presented, token), matches) << presented;
    }
    // An empty expected secret is rejected even against an empty presented one, so an empty token
    // grants nothing.
    EXPECT_FALSE(same_secret("", ""));
}

TEST(AccessGuard, TheAccessCookieIsFoundAmongOthers)
{
    std::string const token = "0123abcd";
    struct Case {
        std::string header;
        bool granted;
    };
    // The rows cover spaces and a trailing ';' around the pair, a stale duplicate before the valid
    // one, the neighbouring port's name, a longer name, an extra digit, and a name without a
    // value.
    for (auto const& [header, granted] : std::vector<Case> {
             { "zarn_shell_4242=0123abcd", true },
             { "theme=dark; zarn_shell_4242=0123abcd; lang=zh", true },
             { "zarn_shell_4242 = 0123abcd ;", true },
             { "zarn_shell_4242=stale; zarn_shell_4242=0123abcd", true },
             { "zarn_shell_4243=0123abcd", false },
             { "xzarn_shell_4242=0123abcd", false },
             { "zarn_shell_4242=0123abcd0", false },
             { "zarn_shell_4242", false },
             { "", false },
         }) {
        EXPECT_EQ(has_access_cookie(header, access_cookie_name(4242), token), granted) << header;
    }
}

TEST(AccessGuard, QueryParametersAreFoundByExactName)
{
    EXPECT_EQ(find_query_parameter("token=abc", "token"), "abc");
    // The first of two same-named parameters wins.
    EXPECT_EQ(find_query_parameter("x=1&token=abc&token=def", "token"), "abc");
    // Names must match whole, not as a suffix.
    EXPECT_EQ(find_query_parameter("mytoken=abc", "token"), std::nullopt);
    // A bare name with no '=' yields an empty value, not nullopt.
    EXPECT_EQ(find_query_parameter("token", "token"), "");
    EXPECT_EQ(find_query_parameter("", "token"), std::nullopt);
}

TEST(AccessGuard, OnlyTheShellsOwnHostAndOriginAreAccepted)
{
    struct Case {
        std::string host;
        bool own;
    };
    // The rows cover letter case in "localhost", a wrong port, a missing port, an IPv6 literal,
    // and a name that only starts with 127.0.0.1.
    for (auto const& [host, own] : std::vector<Case> {
             { "127.0.0.1:4242", true },
             { "localhost:4242", true },
             { "LocalHost:4242", true },
             { "127.0.0.1:4243", false },
             { "127.0.0.1", false },
             { "127.0.0.1.evil.example:4242", false },
             { "evil.example:4242", false },
             { "[::1]:4242", false },
             { "", false },
         }) {
        EXPECT_EQ(is_own_host(host, 4242), own) << host;
    }
    // The rows cover the https scheme, a trailing slash, a missing port, the "null" origin, and
    // empty.
    for (auto const& [origin, own] : std::vector<Case> {
             { "http://127.0.0.1:4242", true },
             { "http://localhost:4242", true },
             { "https://127.0.0.1:4242", false },
             { "http://127.0.0.1:4242/", false },
             { "http://evil.example", false },
             { "null", false },
             { "", false },
         }) {
        EXPECT_EQ(is_own_origin(origin, 4242), own) << origin;
    }
}

} // namespace
} // namespace zarn::shell
