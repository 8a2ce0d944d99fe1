#pragma once

// RecordingShell stands in for the window shell in tests: it keeps every emitted event (name
// and payload) for the test to read, and can be told to refuse emits, as a shell whose event
// queue is gone would. Like a real shell it serialises each payload as it takes it, so a
// payload that cannot become JSON text throws from emit(). Safe to emit to from any thread.

#include "shell/window_shell.h"

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zarn::testing {

class RecordingShell final : public shell::WindowShell {
public:
    struct Emitted {
        std::string event;
        nlohmann::ordered_json payload;
    };

    void register_command(std::string, shell::SyncCommand) override {}
    void register_async_command(std::string, shell::AsyncCommand) override {}

    Result<void> emit(std::string_view event, nlohmann::ordered_json const& payload) override
    {
        (void)payload.dump();
        std::lock_guard lock(m_mutex);
        if (m_refuse)
            return Error("event queue closed");
        m_emitted.push_back({std::string(event), payload});
        if (m_on_emit)
            m_on_emit(payload);
        return {};
    }

    // Called with each payload the shell accepts (under the shell's lock: do not emit from it).
    void on_emit(std::function<void(nlohmann::ordered_json const&)> callback)
    {
        std::lock_guard lock(m_mutex);
        m_on_emit = std::move(callback);
    }

    Result<void> open_path(std::filesystem::path const&) override { return {}; }
    shell::Window* find_window(std::string_view) override { return nullptr; }
    Result<int> run(shell::WindowConfig const&, std::function<void(shell::WindowShell&)>) override { return 0; }

    void refuse_emits(bool refuse)
    {
        std::lock_guard lock(m_mutex);
        m_refuse = refuse;
    }

    std::vector<Emitted> emitted() const
    {
        std::lock_guard lock(m_mutex);
        return m_emitted;
    }

    // The payloads of the "bootstrap" events, in order.
    std::vector<nlohmann::ordered_json> payloads() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<nlohmann::ordered_json> out;
        for (auto const& e : m_emitted) {
            if (e.event == "bootstrap")
                out.push_back(e.payload);
        }
        return out;
    }

private:
    mutable std::mutex m_mutex;
    bool m_refuse = false;
    std::function<void(nlohmann::ordered_json const&)> m_on_emit;
    std::vector<Emitted> m_emitted;
};

} // namespace zarn::testing
