/*
 * Exercises CancellationState directly, with a recording window shell and an in-memory log. The
 * tests check which policy changes are announced as events, when a cancel request is accepted and
 * sets the runner's signal, and what a refused request logs while changing nothing.
 */
#include "bootstrap/run_cancellation.h"

#include "testing/memory_log.h"
#include "testing/recording_shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarn::bootstrap {
namespace {

using testing::MemoryLog;
using testing::RecordingShell;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CancellationState, PolicyChangesAreAnnouncedUntilARequestIsAccepted)
{
    RecordingShell window;
    CancellationState state;

    // Two announced policy changes; the allowing one is what lets the later request be accepted.
    ASSERT_TRUE(state.set_policy(window, CancellationPolicy::refuse("busy")).ok());
    ASSERT_TRUE(state.set_policy(window, CancellationPolicy::allow()).ok());
    EXPECT_FALSE(state.requested());
    EXPECT_TRUE(state.request());
    EXPECT_TRUE(state.requested());
    EXPECT_TRUE(state.signal()->requested()) << "the runner's signal is set with the request";

    // Once a request is accepted, a later policy change fails and sends no event.
    auto const late = state.set_policy(window, CancellationPolicy::refuse("too late"));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().alternate(), "operation cancelled by user");

    std::vector<std::string> sent;
    for (auto const& payload : window.payloads())
        sent.push_back(payload.dump());
    // Only two events were sent, and the allowing one has no reason key at all.
    EXPECT_THAT(sent, ElementsAre(R"({"type":"cancellation","allowed":false,"reason":"busy"})",
                                  R"({"type":"cancellation","allowed":true})"));
}

TEST(CancellationState, RefusalLogsTheReasonAndChangesNothing)
{
    struct Case {
        std::optional<std::string> policy_reason;
        std::string logged;
    };
    Case const cases[] = {
        {"正在校验并原子替换运行环境，为避免安装损坏，此步骤暂不可取消",
         "正在校验并原子替换运行环境，为避免安装损坏，此步骤暂不可取消"},
        // A policy without a reason falls back to the default one.
        {std::nullopt, "当前步骤正在安全完成，暂时不能取消"},
    };
    for (auto const& c : cases) {
        MemoryLog log;
        RecordingShell window;
        CancellationState state;
        // A refusing policy built field by field, so the reason can be absent.
        ASSERT_TRUE(state.set_policy(window, CancellationPolicy {false, c.policy_reason}).ok());

        // Two refusals in a row: each is logged, and neither sets requested or the signal.
        EXPECT_FALSE(state.request());
        EXPECT_FALSE(state.request());
        EXPECT_FALSE(state.requested());
        EXPECT_FALSE(state.signal()->requested());
        // The first log line comes with the policy change, before the two refusal lines.
        EXPECT_THAT(log.lines(),
                    ElementsAre(::testing::HasSubstr("cancellation policy changed"),
                                " INFO zarn_bootstrap_lib::bootstrap: cancellation ignored at an unsafe boundary "
                                "reason=\"" + c.logged + "\"",
                                " INFO zarn_bootstrap_lib::bootstrap: cancellation ignored at an unsafe boundary "
                                "reason=\"" + c.logged + "\""));
        // Once allowed again, the next request is accepted.
        ASSERT_TRUE(state.set_policy(window, CancellationPolicy::allow()).ok());
        EXPECT_TRUE(state.request());
    }
}

// A fresh state allows cancelling; clearing forbids it without sending any event.
TEST(CancellationState, ClearingForbidsCancellingSilently)
{
    MemoryLog log;
    RecordingShell window;
    CancellationState state;
    state.clear_policy();
    EXPECT_THAT(window.payloads(), IsEmpty());
    // Clearing also drops the reason, so the refusal logs the default reason.
    EXPECT_FALSE(state.request());
    EXPECT_THAT(log.lines(), ElementsAre(" INFO zarn_bootstrap_lib::bootstrap: cancellation ignored at an unsafe "
                                         "boundary reason=\"当前步骤正在安全完成，暂时不能取消\""));
}

} // namespace
} // namespace zarn::bootstrap
