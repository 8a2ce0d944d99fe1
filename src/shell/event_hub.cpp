/*
 * Implements the hub's fan-out. publish formats the data part outside the lock. Under the lock it
 * assigns the next id, shares one immutable frame between the history and every listener queue,
 * and collects wake calls to run after unlocking. subscribe seeds a new listener's queue from the
 * history, and take empties the queue and clears the pending-wake flag, so the next publish wakes
 * the listener again.
 */
#include "shell/event_hub.h"

#include "shell/http_routes.h"

#include <algorithm>

namespace zarn::shell {

namespace {

// The event name is JSON-escaped too, so neither it nor the payload can break out of the single
// data line.
std::string format_event_data(std::string_view event, nlohmann::ordered_json const& payload)
{
    return "data: {\"event\":" + to_json_text(event) + ",\"payload\":" + to_json_text(payload) + "}\n\n";
}

// The id line is added separately because the id is only known inside the lock, while the data was
// formatted before taking it.
std::string format_frame(std::uint64_t id, std::string_view data) { return "id: " + std::to_string(id) + "\n" + std::string(data); }

} // namespace

std::string format_event_frame(std::uint64_t id, std::string_view event, nlohmann::ordered_json const& payload)
{
    return format_frame(id, format_event_data(event, payload));
}

EventHub::EventHub(EventHubLimits limits) : m_limits(limits) {}

std::uint64_t EventHub::publish(std::string_view event, nlohmann::ordered_json const& payload)
{
    // The costly step, serialising the payload, happens before the lock, so that publishers
    // on several threads do not queue behind each other's formatting.
    auto const data = format_event_data(event, payload);
    std::vector<std::pair<std::function<void(Wake)>, Wake>> wakes;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        // Ids start at 1, so a last id of 0 asks for all the history still held.
        id = ++m_last_id;
        auto frame = std::make_shared<std::string const>(format_frame(id, data));

        m_history.emplace_back(id, frame);
        m_history_bytes += frame->size();
        // History is trimmed from the oldest end until it fits the budget, but the newest frame is
        // always kept, even when it alone exceeds history_bytes. For example, a budget of three
        // frames after five publications holds ids 3, 4 and 5.
        while (m_history_bytes > m_limits.history_bytes && m_history.size() > 1) {
            m_history_bytes -= m_history.front().second->size();
            m_history.pop_front();
        }

        for (auto const& listener : m_listeners) {
            // An overflowed listener gets nothing more and was woken only once, with Overflow; its
            // queue stays empty from then on.
            if (listener->m_overflowed)
                continue;
            // The check counts the new frame. With a limit of three frame sizes and three untaken
            // frames queued, the fourth publication overflows the listener.
            if (listener->m_backlog_bytes + frame->size() > m_limits.listener_backlog_bytes) {
                listener->m_overflowed = true;
                listener->m_queue.clear();
                listener->m_backlog_bytes = 0;
                wakes.emplace_back(listener->m_wake, Wake::Overflow);
                continue;
            }
            listener->m_queue.push_back(frame);
            listener->m_backlog_bytes += frame->size();
            // Only the first frame after a take() triggers a wake; later frames just join the
            // queue until the connection takes them.
            if (!listener->m_wake_pending) {
                listener->m_wake_pending = true;
                wakes.emplace_back(listener->m_wake, Wake::Frames);
            }
        }
    }
    // Wakes run after the lock is released, so a wake function that calls back into the hub does
    // not deadlock on m_mutex.
    for (auto const& [wake, reason] : wakes)
        wake(reason);
    return id;
}

std::shared_ptr<EventHub::Listener> EventHub::subscribe(std::optional<std::uint64_t> last_event_id,
                                                        std::function<void(Wake)> wake)
{
    auto listener = std::make_shared<Listener>();
    listener->m_wake = std::move(wake);
    std::lock_guard lock(m_mutex);
    // Replayed frames send no wake and leave m_wake_pending false. They wait for the first take()
    // or for the next publish, which wakes the listener. The backlog limit is not applied to them.
    if (last_event_id) {
        for (auto const& [id, frame] : m_history) {
            if (id > *last_event_id) {
                listener->m_queue.push_back(frame);
                listener->m_backlog_bytes += frame->size();
            }
        }
    }
    m_listeners.push_back(listener);
    return listener;
}

void EventHub::unsubscribe(Listener const& listener)
{
    std::lock_guard lock(m_mutex);
    // Removal stops future frames; anything already queued stays until taken.
    std::erase_if(m_listeners, [&](auto const& entry) { return entry.get() == &listener; });
}

EventHub::Batch EventHub::take(Listener& listener)
{
    std::lock_guard lock(m_mutex);
    Batch batch;
    // The swap moves the whole queue out in one step and leaves the listener's queue empty. The
    // overflowed flag is reported but not reset, so an overflowed listener stays cut off.
    batch.frames.swap(listener.m_queue);
    batch.overflowed = listener.m_overflowed;
    listener.m_backlog_bytes = 0;
    listener.m_wake_pending = false;
    return batch;
}

} // namespace zarn::shell
