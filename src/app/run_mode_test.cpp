/*
 * Checks that only exact words pick the mode and force_setup, with repeats, order and unrelated
 * arguments making no difference. Each mode has its capitalised log name and its lower-case reply.
 */
#include "app/run_mode.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarn::app {
namespace {

TEST(RunMode, ComesFromExactWordsAfterTheProgramName)
{
    struct Case {
        std::vector<std::string> args; // after the program name
        RunMode mode;
        bool force_setup;
    };
    // Either --repair or --reinstall sets force_setup alone and combines freely with --update;
    // -update, --REPAIR and --reinstall=1 set nothing.
    Case const cases[] = {
        {{}, RunMode::Install, false},
        {{"--update"}, RunMode::Update, false},
        {{"--reinstall", "--update"}, RunMode::Update, true},
        {{"--repair"}, RunMode::Install, true},
        {{"x", "--update", "--update", "y"}, RunMode::Update, false},
        {{"--Update"}, RunMode::Install, false},
        {{"--update=yes"}, RunMode::Install, false},
        {{"--update "}, RunMode::Install, false},
        {{"-update", "--REPAIR", "--reinstall=1"}, RunMode::Install, false},
        {{"--no-open", "--shell-port=8080"}, RunMode::Install, false},
    };
    for (auto const& c : cases) {
        LaunchArgs const launch = read_launch_args(c.args);
        EXPECT_EQ(launch.mode, c.mode) << ::testing::PrintToString(c.args);
        EXPECT_EQ(launch.force_setup, c.force_setup) << ::testing::PrintToString(c.args);
    }
}

TEST(RunMode, NamesForTheLogAndForThePage)
{
    EXPECT_EQ(run_mode_name(RunMode::Install), "Install");
    EXPECT_EQ(run_mode_name(RunMode::Update), "Update");
    EXPECT_EQ(run_mode_reply(RunMode::Install), "install");
    EXPECT_EQ(run_mode_reply(RunMode::Update), "update");
}

} // namespace
} // namespace zarn::app
