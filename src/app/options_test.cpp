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
    Case const cases[] = {
        {{}, true, std::nullopt, false},
        {{"--update", "--repair", "whatever"}, true, std::nullopt, false},
        {{"--no-open", "--shell-port=8123"}, false, 8123, false},
        {{"--shell-port=1", "--shell-port=65535"}, true, 65535, false},
        {{"--help", "--update"}, true, std::nullopt, true},
        {{"--No-Open", "--shell-port"}, true, std::nullopt, false},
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
    for (std::string const value : {"", "0", "65536", "80x", "-1", " 80"}) {
        std::vector<std::string> const args {"--shell-port=" + value};
        auto const options = parse_host_options(args);
        ASSERT_FALSE(options.ok()) << value;
        EXPECT_EQ(options.error().alternate(),
                  "--shell-port expects a port number from 1 to 65535, got \"" + value + "\"");
    }
}

} // namespace
} // namespace zarn::app
