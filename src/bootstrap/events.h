#pragma once

// The progress event: everything the window learns about a run arrives as the one named
// event "bootstrap", whose payload is the tagged union BootstrapEvent. This file holds the
// union, its JSON form (the `type` key first, then the variant's keys in a fixed order, keys
// without a value left out), and the two sending operations: emit_bootstrap_event, which
// writes the event's diagnostic record and hands the payload to the window shell, and
// host_log_line, which sends a line the host itself wrote into the output stream.
//
// Sending never fails its caller: a payload the shell cannot take is logged
// ("failed to emit bootstrap event") and dropped, and the run goes on. Any thread may send.

#include "bootstrap/stage_protocol.h"
#include "shell/window_shell.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::bootstrap {

enum class StageState { Running, Succeeded, Skipped, Failed };

// "running", "succeeded", "skipped", "failed"
std::string_view stage_state_text(StageState state);

enum class LogStream { Stdout, Stderr };

// "stdout", "stderr"
std::string_view log_stream_text(LogStream stream);

// The stages a run will go through, sent once the manifest is accepted.
struct ManifestEvent {
    std::vector<StageInfo> stages;
    std::optional<std::uint32_t> protocol_version; // null on the wire when unknown
};

// A stage's transition: running, then its outcome.
struct StageEvent {
    std::string name;
    StageState state = StageState::Running;
    std::optional<std::uint64_t> duration_ms; // omitted when not measured
    std::optional<StageResultPayload> result; // the stage's frame; omitted when there is none
    std::optional<std::string> error;         // omitted when there is none
};

// Whether the cancel command is obeyed now, and the reason shown when it is not.
struct CancellationEvent {
    bool allowed = false;
    std::optional<std::string> reason; // omitted when there is none
};

// One output line of a script call, or a line the host wrote into the stream.
struct LogEvent {
    std::optional<std::string> stage; // the call's label; omitted for host lines
    std::string line;                 // without its line end
    LogStream stream = LogStream::Stdout;
};

struct CompleteEvent {
    std::string install_root;
    nlohmann::ordered_json marker; // the install run: {"runtimeManifestUrl": ...}; the update run: null
};

struct FailedEvent {
    std::optional<std::string> stage; // omitted when the failure belongs to no stage
    std::string error;
};

using BootstrapEvent =
    std::variant<ManifestEvent, StageEvent, CancellationEvent, LogEvent, CompleteEvent, FailedEvent>;

// The payload with its keys in wire order.
nlohmann::ordered_json to_json(BootstrapEvent const& event);

// The payload as compact JSON text.
std::string serialize(BootstrapEvent const& event);

// The event name every payload travels under.
inline constexpr std::string_view bootstrap_event_name = "bootstrap";

// Writes the event's diagnostic record (target zarn_bootstrap_lib::bootstrap; log lines have
// none) and sends the payload to every view of the window. Never fails.
void emit_bootstrap_event(shell::WindowShell& window, BootstrapEvent const& event);

// The log event without building a LogEvent first. The diagnostic record of the line is
// the caller's (it differs per stream).
void emit_log_line(shell::WindowShell& window, std::optional<std::string_view> stage, std::string_view line,
                   LogStream stream);

// Sends the log events of one script call, one per output line. It keeps one payload per
// stream and only replaces the line's text, so that forwarding a line costs the host no
// allocation of its own; the runner forwards hundreds of thousands of lines a second.
class LogLineSender {
public:
    LogLineSender(shell::WindowShell& window, std::optional<std::string_view> stage);
    void send(std::string_view line, LogStream stream);

private:
    shell::WindowShell& m_window;
    nlohmann::ordered_json m_payloads[2]; // stdout, stderr
};

// A line the host writes into the stream ("[bootstrap] ..."): a log event without stage on
// stdout, then the same text as an INFO record under the target bootstrap.log.
void host_log_line(shell::WindowShell& window, std::string_view text);

} // namespace zarn::bootstrap
