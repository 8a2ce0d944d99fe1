#pragma once

// Helpers for tests that watch a run through its "bootstrap" events: each payload reduced to
// one short line that a test compares as a sequence, and a poll for a condition on the events
// so far (the run goes on on its own threads meanwhile).

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zarn::testing {

// "cancellation allowed", "cancellation refused: <reason>", "cancellation off",
// "log <stage or -> <stream>: <line>", "manifest", "stage <name> <state>[: <error>]",
// "complete <installRoot>", "failed <stage or ->: <error>".
inline std::string describe_event(nlohmann::ordered_json const& event)
{
    std::string const type = event.value("type", "");
    auto text = [&](char const* key, std::string fallback = "-") {
        return event.contains(key) && event[key].is_string() ? event[key].get<std::string>() : fallback;
    };
    if (type == "cancellation") {
        if (event.value("allowed", false))
            return "cancellation allowed";
        return event.contains("reason") ? "cancellation refused: " + text("reason") : "cancellation off";
    }
    if (type == "log")
        return "log " + text("stage") + " " + text("stream") + ": " + text("line");
    if (type == "manifest")
        return "manifest";
    if (type == "stage") {
        std::string line = "stage " + text("name") + " " + text("state");
        if (event.contains("error"))
            line += ": " + text("error");
        return line;
    }
    if (type == "complete")
        return "complete " + text("installRoot");
    if (type == "failed")
        return "failed " + text("stage") + ": " + text("error");
    return "unknown " + event.dump();
}

// The events without the "log" ones, described.
inline std::vector<std::string> describe_milestones(std::vector<nlohmann::ordered_json> const& events)
{
    std::vector<std::string> described;
    for (auto const& event : events) {
        if (event.value("type", "") != "log")
            described.push_back(describe_event(event));
    }
    return described;
}

// Polls until the condition holds; false when it still does not after the timeout. The
// timeout only keeps a broken run from hanging the suite; nothing is measured.
inline bool wait_until(std::function<bool()> const& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(120))
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace zarn::testing
