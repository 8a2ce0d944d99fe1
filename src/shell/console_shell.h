#pragma once

// ConsoleShell is the window shell of the unattended mode (zarn-setup --silent): there is no
// window and no page, and the "bootstrap" events a run emits are written to the console
// instead. A run knows no difference: it emits through the same path as under the window.
//
// Two formats. Readable: one line per stage transition ("[2/5] windows-bundle-install:
// Installing verified offline runtime ..." and "[2/5] windows-bundle-install: succeeded
// (2104 ms)"), the completion line, and the failure line ("Installation failed: <error>") on
// the error stream; the script's own output lines are left to the log file. JSON: every
// "bootstrap" event's payload as one compact JSON line on the output stream, log lines
// included, and nothing else there.
//
// Any thread may emit; lines never interleave. The shell also remembers the latest refusal
// reason of a "cancellation" event, which the unattended mode shows when an interrupt cannot
// cancel the run.

#include "shell/window_shell.h"

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zarn::shell {

enum class ConsoleFormat { Readable, Json };

class ConsoleShell final : public WindowShell {
public:
    ConsoleShell(ConsoleFormat format, std::ostream& out, std::ostream& err);

    // Commands have no page to come from: registering one keeps nothing.
    void register_command(std::string, SyncCommand) override {}
    void register_async_command(std::string, AsyncCommand) override {}
    Result<void> emit(std::string_view event, nlohmann::ordered_json const& payload) override;
    Result<void> open_path(std::filesystem::path const& path) override;
    Window* find_window(std::string_view) override { return nullptr; }
    // There is no window to run: always an error.
    Result<int> run(WindowConfig const& config, std::function<void(WindowShell&)> setup) override;

    // A line of the unattended mode's own ("cancelling ..."), on the error stream in both
    // formats, so that JSON output stays nothing but events.
    void note(std::string_view line);

    // The reason of the latest "cancellation" event that refused cancelling, if the latest
    // one did.
    std::optional<std::string> refusal_reason() const;

private:
    void write_readable(nlohmann::ordered_json const& payload);
    std::string stage_prefix(std::string const& name) const;

    ConsoleFormat const m_format;
    std::ostream& m_out;
    std::ostream& m_err;
    mutable std::mutex m_mutex; // guards the streams and the fields below
    std::vector<std::string> m_stage_names;
    std::vector<std::string> m_stage_titles;
    std::optional<std::string> m_refusal_reason;
};

} // namespace zarn::shell
