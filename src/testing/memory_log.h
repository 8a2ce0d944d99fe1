#pragma once

// MemoryLog installs a process log whose lines stay in memory, without their timestamps, for
// a test to read; the previous log is replaced by nothing when the test ends.

#include "log/logger.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarn::testing {

class MemoryLog {
public:
    explicit MemoryLog(std::string filter = "trace")
    {
        log::install(std::make_unique<log::Logger>(log::Filter::from_environment(filter),
                                                   std::make_unique<Sink>(m_state)));
    }
    ~MemoryLog() { log::install(nullptr); }
    MemoryLog(MemoryLog const&) = delete;
    MemoryLog& operator=(MemoryLog const&) = delete;

    // Every line written so far, without the timestamp and its space, and without the line feed.
    std::vector<std::string> lines()
    {
        log::flush(std::chrono::seconds(30));
        std::lock_guard lock(m_state->mutex);
        return m_state->lines;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    class Sink final : public log::Sink {
    public:
        explicit Sink(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        void write(std::string_view line) override
        {
            // "2026-01-01T12:00:00.000042Z " is 28 bytes.
            std::string_view text = line.size() > 28 ? line.substr(28) : line;
            if (!text.empty() && text.back() == '\n')
                text.remove_suffix(1);
            std::lock_guard lock(m_state->mutex);
            m_state->lines.emplace_back(text);
        }

    private:
        std::shared_ptr<State> m_state;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace zarn::testing
