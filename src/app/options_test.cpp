/*
 * Exercises parse_host_options. Host flags are read, and everything else, including run-mode words
 * and near-miss spellings, is ignored without --silent. Malformed ports are refused with the raw
 * value quoted. The unattended options are read with --silent and refused without it or when
 * empty, and unknown options are refused only with --silent.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarn::app {
namespace {

TEST(HostOptions, ReadsTheHostsOwnOptionsAndIgnoresEverythingElse)
{
    struct Case {
        std::vector<std::string> args;
        bool open_browser;
        std::optional<unsigned short> port;
        bool help;
    };
    // Matching is exact and case-sensitive: --No-Open, a bare --shell-port with no '=', and
    // --whatever=1 change nothing, and they are accepted because --silent is absent.
    Case const cases[] = {
        {{}, true, std::nullopt, false},
        {{"--update", "--repair", "whatever"}, true, std::nullopt, false},
        {{"--no-open", "--shell-port=8123"}, false, 8123, false},
        {{"--shell-port=1", "--shell-port=65535"}, true, 65535, false},
        {{"--help", "--update"}, true, std::nullopt, true},
        {{"--No-Open", "--shell-port", "--whatever=1"}, true, std::nullopt, false},
    };
    for (auto const& c : cases) {
        auto const options = parse_host_options(c.args);
        ASSERT_TRUE(options.ok()) << ::testing::PrintToString(c.args);
        EXPECT_EQ(options.value().open_browser, c.open_browser) << ::testing::PrintToString(c.args);
        EXPECT_EQ(options.value().shell_port, c.port) << ::testing::PrintToString(c.args);
        EXPECT_EQ(options.value().help, c.help) << ::testing::PrintToString(c.args);
    }
}

TEST(HostOptions, RefusesAMalformedPort)
{
    // Each value fails a different way: empty and leading-space text do not parse, 0 and 65536
    // fall outside the range, 80x leaves text unread, and -1 is not an unsigned number.
    for (std::string const value : {"", "0", "65536", "80x", "-1", " 80"}) {
        std::vector<std::string> const args {"--shell-port=" + value};
        auto const options = parse_host_options(args);
        ASSERT_FALSE(options.ok()) << value;
        EXPECT_EQ(options.error().alternate(),
                  "--shell-port expects a port number from 1 to 65535, got \"" + value + "\"");
    }
}

TEST(HostOptions, ReadsTheUnattendedOptions)
{
    // Plain arguments and run-mode words mix freely with --silent; only unknown "--" options are
    // refused. The space in the home path survives because the whole text after '=' is kept.
    std::vector<std::string> const args {"--silent", "--json", "--zarn-home=/tmp/a b", "--update", "--repair", "plain",
                                         "--runtime-manifest-url=https://localhost/runtime/releases/1.0.6/manifest.json"};
    auto const options = parse_host_options(args);
    ASSERT_TRUE(options.ok()) << options.error().alternate();
    EXPECT_TRUE(options.value().silent);
    EXPECT_TRUE(options.value().json);
    EXPECT_EQ(options.value().zarn_home, "/tmp/a b");
    EXPECT_EQ(options.value().runtime_manifest_url, "https://localhost/runtime/releases/1.0.6/manifest.json");

    // Without the optional flags, the fields keep their defaults.
    auto const plain = parse_host_options(std::vector<std::string> {"--silent"});
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain.value().json);
    EXPECT_EQ(plain.value().zarn_home, std::nullopt);
    EXPECT_EQ(plain.value().runtime_manifest_url, std::nullopt);
}

TEST(HostOptions, RefusesUnattendedOptionsWithoutSilentAndEmptyValues)
{
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // --Silent is itself an unknown option, so it is refused once the exact --silent is also
    // present.
    Case const cases[] = {
        {{"--json"}, "--json applies only to an unattended install: add --silent"},
        {{"--zarn-home=/x"}, "--zarn-home applies only to an unattended install: add --silent"},
        {{"--runtime-manifest-url=https://x/m.json", "--no-open"},
         "--runtime-manifest-url applies only to an unattended install: add --silent"},
        {{"--silent", "--zarn-home="}, "--zarn-home expects a folder path, got nothing"},
        {{"--silent", "--runtime-manifest-url="}, "--runtime-manifest-url expects an https address, got nothing"},
        {{"--silent", "--zarn-hmoe=/x", "--jsno"}, "unknown option --zarn-hmoe=/x for an unattended install (see --help)"},
        {{"--Silent", "--silent"}, "unknown option --Silent for an unattended install (see --help)"},
    };
    for (auto const& c : cases) {
        auto const options = parse_host_options(c.args);
        ASSERT_FALSE(options.ok()) << ::testing::PrintToString(c.args);
        EXPECT_EQ(options.error().alternate(), c.error);
    }
    // --help still answers, whatever else is given.
    EXPECT_TRUE(parse_host_options(std::vector<std::string> {"--json", "--help"}).ok());
    EXPECT_NE(usage().find("--silent"), std::string_view::npos);
    EXPECT_NE(usage().find("--runtime-manifest-url=URL"), std::string_view::npos);
}

} // namespace
} // namespace zarn::app
