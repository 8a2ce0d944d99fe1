#pragma once

// EventHub fans the host's events out to the page's event-stream connections. publish() may
// be called from any thread: it numbers the event, formats its frame once and appends it to
// every listener's queue under one lock, so all listeners see the same order, the order of
// publication. It never waits for a connection: each listener's backlog is bounded, and a
// listener that falls further behind is marked overflowed and dropped by its connection (the
// page's EventSource reconnects and the replay below fills the gap while it is still held).
// The hub keeps a bounded history of recent frames, so a listener reconnecting with the id
// of the last event it saw is sent what it missed. Connections take() their frames on their
// own thread; the hub calls a listener's wake function, outside its lock, when frames arrive
// for a listener that has nothing pending yet, and once more when the listener overflows
// (its connection may be stuck writing to a page that stopped reading, and must be cut).
//
// Wire frame of one event (Server-Sent Events): "id: <n>\ndata: {"event":...,"payload":...}\n\n".

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::shell {

using Frame = std::shared_ptr<std::string const>;

// The frame of one event; the data line is one line of JSON (JSON text escapes newlines).
std::string format_event_frame(std::uint64_t id, std::string_view event, nlohmann::ordered_json const& payload);

enum class Wake {
    Frames,   // frames are waiting to be taken
    Overflow, // the listener fell too far behind; its connection should close
};

struct EventHubLimits {
    std::size_t listener_backlog_bytes = 4 * 1024 * 1024; // queued for one listener at most
    std::size_t history_bytes = 2 * 1024 * 1024;          // recent frames kept for reconnects
};

class EventHub {
public:
    class Listener;

    struct Batch {
        std::vector<Frame> frames; // in publication order
        bool overflowed = false;   // the listener fell too far behind; drop its connection
    };

    explicit EventHub(EventHubLimits limits = {});

    // Any thread. Returns the event's id.
    std::uint64_t publish(std::string_view event, nlohmann::ordered_json const& payload);

    // Adds a listener. With last_event_id, the held frames after that id are queued for it at
    // once. wake is called on a publishing thread; it must only schedule work.
    std::shared_ptr<Listener> subscribe(std::optional<std::uint64_t> last_event_id, std::function<void(Wake)> wake);
    void unsubscribe(Listener const& listener);

    // Everything queued for the listener since the last take().
    Batch take(Listener& listener);

private:
    EventHubLimits m_limits;
    std::mutex m_mutex;
    std::uint64_t m_last_id = 0;
    std::deque<std::pair<std::uint64_t, Frame>> m_history;
    std::size_t m_history_bytes = 0;
    std::vector<std::shared_ptr<Listener>> m_listeners;
};

class EventHub::Listener {
private:
    friend class EventHub;
    std::function<void(Wake)> m_wake;
    std::vector<Frame> m_queue;
    std::size_t m_backlog_bytes = 0;
    bool m_overflowed = false;
    bool m_wake_pending = false;
};

} // namespace zarn::shell
