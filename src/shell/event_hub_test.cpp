/*
 * Checks the hub's framing, wake rules, overflow and replay, using listeners whose wake functions
 * just record the reason. Everything runs on one thread, so each wake happens inside a publish
 * call.
 */
#include "shell/event_hub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::shell {
namespace {

using json = nlohmann::ordered_json;

std::vector<std::string> texts(EventHub::Batch const& batch)
{
    std::vector<std::string> result;
    for (auto const& frame : batch.frames)
        result.push_back(*frame);
    return result;
}

TEST(EventFrames, AFrameIsOneDataLineWhateverThePayloadHolds)
{
    // Newlines and CR in the payload are escaped, and a byte that is not UTF-8 is replaced, so the
    // frame still has exactly one data line.
    EXPECT_EQ(format_event_frame(7, "bootstrap", json { { "line", "a\nb\r\n" }, { "bad", "\xff" } }),
              "id: 7\ndata: {\"event\":\"bootstrap\",\"payload\":{\"line\":\"a\\nb\\r\\n\",\"bad\":\"\xEF\xBF\xBD\"}}\n\n");
}

TEST(EventHubQueues, AListenerIsWokenOncePerBatchAndGetsFramesInOrder)
{
    EventHub hub;
    std::vector<Wake> wakes;
    auto listener = hub.subscribe(std::nullopt, [&](Wake wake) { wakes.push_back(wake); });

    hub.publish("bootstrap", 1);
    hub.publish("bootstrap", 2);
    // Two publications before any take give a single wake; the second frame just joins the queue.
    EXPECT_EQ(wakes, std::vector<Wake> { Wake::Frames });
    EXPECT_EQ(texts(hub.take(*listener)), (std::vector<std::string> { format_event_frame(1, "bootstrap", 1),
                                                                       format_event_frame(2, "bootstrap", 2) }));
    hub.publish("bootstrap", 3);
    // The take cleared the pending flag, so the third publication wakes the listener again.
    EXPECT_EQ(wakes.size(), 2u);

    hub.unsubscribe(*listener);
    // This take drains frame 3. After unsubscribing, frame 4 never reaches the listener.
    hub.take(*listener);
    hub.publish("bootstrap", 4);
    EXPECT_TRUE(hub.take(*listener).frames.empty());
}

TEST(EventHubQueues, AListenerTooFarBehindOverflowsAndOthersCarryOn)
{
    auto const frame_size = format_event_frame(1, "e", "x").size();
    // The slow listener can hold exactly three frames. The quick one takes after every publish, so
    // its backlog never exceeds one frame.
    EventHub hub(EventHubLimits { .listener_backlog_bytes = 3 * frame_size, .history_bytes = 1024 });
    std::vector<Wake> slow_wakes;
    auto slow = hub.subscribe(std::nullopt, [&](Wake wake) { slow_wakes.push_back(wake); });
    auto quick = hub.subscribe(std::nullopt, [](Wake) {});

    for (int i = 0; i < 4; ++i) {
        hub.publish("e", "x");
        EXPECT_EQ(hub.take(*quick).frames.size(), 1u);
    }
    // The first publication wakes with Frames, the second and third wake nothing, and the fourth
    // finds three frames queued and overflows.
    EXPECT_EQ(slow_wakes, (std::vector<Wake> { Wake::Frames, Wake::Overflow }));
    auto batch = hub.take(*slow);
    EXPECT_TRUE(batch.overflowed);
    EXPECT_TRUE(batch.frames.empty());
}

TEST(EventHubReplay, AReconnectGetsTheHeldFramesAfterItsLastId)
{
    auto const frame_size = format_event_frame(1, "e", 1).size();
    // The history holds three frames, so after five publications only ids 3 to 5 remain.
    EventHub hub(EventHubLimits { .listener_backlog_bytes = 1024, .history_bytes = 3 * frame_size });
    for (int i = 1; i <= 5; ++i)
        hub.publish("e", i);

    struct Case {
        std::optional<std::uint64_t> last_id;
        std::vector<std::string> replayed;
    };
    // No id replays nothing, and an id at or beyond the newest replays nothing either; an id older
    // than the history gets whatever is left.
    for (auto const& [last_id, replayed] : std::vector<Case> {
             { std::nullopt, {} },
             { 3, { format_event_frame(4, "e", 4), format_event_frame(5, "e", 5) } },
             { 5, {} },
             { 99, {} },
             // Older than the history: what is still held, from its start.
             { 0, { format_event_frame(3, "e", 3), format_event_frame(4, "e", 4), format_event_frame(5, "e", 5) } },
         }) {
        auto listener = hub.subscribe(last_id, [](Wake) {});
        EXPECT_EQ(texts(hub.take(*listener)), replayed) << last_id.value_or(-1);
        hub.unsubscribe(*listener);
    }
}

} // namespace
} // namespace zarn::shell
