#pragma once

// A WindowShell for tests of the host's own logic: it keeps the registered handlers so a
// test can call them by name, records emitted events, and on run() calls the setup step and
// then the test's own `during_run`, as the real shell's event loop would serve the page.
// open_path goes to the test's opener (by default the real platform opener).

#include "shell/window_shell.h"

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace zarn::testing {

class FakeWindow final : public shell::Window {
public:
    explicit FakeWindow(std::optional<Error> show_error = std::nullopt) : m_show_error(std::move(show_error)) {}
    std::string const& label() const override { return m_label; }
    Result<void> show() override
    {
        if (m_show_error)
            return *m_show_error;
        shown = true;
        return {};
    }
    bool shown = false;

private:
    std::string m_label = "main";
    std::optional<Error> m_show_error;
};

class FakeShell final : public shell::WindowShell {
public:
    void register_command(std::string name, shell::SyncCommand handler) override
    {
        commands[std::move(name)] = std::move(handler);
    }
    void register_async_command(std::string name, shell::AsyncCommand handler) override
    {
        async_commands[std::move(name)] = std::move(handler);
    }
    Result<void> emit(std::string_view event, nlohmann::ordered_json const& payload) override
    {
        events.emplace_back(std::string(event), payload);
        return {};
    }
    Result<void> open_path(std::filesystem::path const& path) override { return opener(path); }
    shell::Window* find_window(std::string_view label) override
    {
        return window && label == window->label() ? &*window : nullptr;
    }
    Result<int> run(shell::WindowConfig const&, std::function<void(shell::WindowShell&)> setup) override
    {
        if (run_error)
            return *run_error;
        setup(*this);
        if (during_run)
            during_run(*this);
        return exit_status;
    }

    // Calls a registered synchronous command the way the page would.
    shell::CommandReply call(std::string const& name, nlohmann::ordered_json const& args = nlohmann::ordered_json::object())
    {
        auto it = commands.find(name);
        if (it == commands.end())
            return Error("command " + name + " not found");
        return it->second(args);
    }

    std::map<std::string, shell::SyncCommand> commands;
    std::map<std::string, shell::AsyncCommand> async_commands;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    std::function<Result<void>(std::filesystem::path const&)> opener = [](auto const&) { return Result<void>(); };
    std::optional<FakeWindow> window = FakeWindow();
    std::function<void(FakeShell&)> during_run;
    std::optional<Error> run_error;
    int exit_status = 0;
};

} // namespace zarn::testing
