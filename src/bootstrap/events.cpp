/*
 * Turns bootstrap events into a structured log record plus a JSON payload emitted to the window
 * under bootstrap_event_name. emit_bootstrap_event sends log events down the lighter emit_log_line
 * path, which writes no record. Every other event is logged by write_record, converted by to_json,
 * and sent. An emit failure, returned or thrown, becomes a warning in the log and never reaches
 * the caller. LogLineSender builds one payload per stream up front and then overwrites only its
 * line on each send.
 */
#include "bootstrap/events.h"

#include "log/format.h"
#include "log/log.h"

#include <exception>
#include <type_traits>

namespace zarn::bootstrap {

namespace {

using Json = nlohmann::ordered_json;

// The target of every record and warning written here.
constexpr std::string_view bootstrap_target = "zarn_bootstrap_lib::bootstrap";

// Combines the lambdas below into one visitor with an overload for each event alternative.
template<class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template<class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Stage info keys stay snake_case, unlike the camelCase top-level payload keys in to_json.
Json stage_info_json(StageInfo const& stage)
{
    Json object = Json::object();
    object["name"] = stage.name;
    object["title"] = stage.title;
    object["category"] = stage.category;
    object["needs_user_input"] = stage.needs_user_input;
    return object;
}

Json frame_json(StageResultPayload const& frame)
{
    Json object = Json::object();
    object["stage"] = frame.stage;
    object["ok"] = frame.ok;
    object["skipped"] = frame.skipped;
    // A missing reason is written as null rather than omitted, so the key is always present.
    object["reason"] = frame.reason ? Json(*frame.reason) : Json(nullptr);
    object["data"] = frame.data;
    return object;
}

// Debug forms of the record fields that may be absent, as the log writes optional values:
// Some(12), Some("text"), None.
std::string optional_text(std::optional<std::string> const& text)
{
    if (!text)
        return "None";
    std::string out = "Some(";
    log::append_quoted(out, *text);
    out.push_back(')');
    return out;
}

std::string optional_number(std::optional<std::uint64_t> value)
{
    // 12 becomes "Some(12)"; no value becomes "None".
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

// Capitalised names for log records; stage_state_text gives the lowercase payload form.
std::string_view stage_state_name(StageState state)
{
    switch (state) {
    case StageState::Running:
        return "Running";
    case StageState::Succeeded:
        return "Succeeded";
    case StageState::Skipped:
        return "Skipped";
    case StageState::Failed:
        return "Failed";
    }
    // Reached only for a value outside the enumerators, which falls back to Running.
    return "Running";
}

void write_record(BootstrapEvent const& event)
{
    std::visit(Overloaded{
                   [](ManifestEvent const& manifest) {
                       // The enablement check comes first, so the names list is only built when
                       // the record will be written.
                       if (!log::enabled(log::Level::Info, bootstrap_target))
                           return;
                       // The names are quoted by append_quoted and joined with ", " inside
                       // brackets; an empty manifest gives "[]".
                       std::string names = "[";
                       for (std::size_t i = 0; i < manifest.stages.size(); ++i) {
                           if (i > 0)
                               names += ", ";
                           log::append_quoted(names, manifest.stages[i].name);
                       }
                       names += "]";
                       // Passed as Raw because the names text is already formatted.
                       log::write(log::Level::Info, bootstrap_target, "manifest received",
                                  {{"stage_count", manifest.stages.size()}, {"names", log::Raw{names}}});
                   },
                   [](StageEvent const& stage) {
                       // Like the manifest case, this skips building the optional texts when Info
                       // is off for this target.
                       if (!log::enabled(log::Level::Info, bootstrap_target))
                           return;
                       std::string duration = optional_number(stage.duration_ms);
                       std::string error = optional_text(stage.error);
                       log::write(log::Level::Info, bootstrap_target, "stage transition",
                                  {{"stage", stage.name},
                                   {"state", log::Raw{stage_state_name(stage.state)}},
                                   {"duration_ms", log::Raw{duration}},
                                   {"error", log::Raw{error}}});
                   },
                   [](CancellationEvent const& cancellation) {
                       if (!log::enabled(log::Level::Info, bootstrap_target))
                           return;
                       std::string reason = optional_text(cancellation.reason);
                       log::write(log::Level::Info, bootstrap_target, "cancellation policy changed",
                                  {{"allowed", cancellation.allowed}, {"reason", log::Raw{reason}}});
                   },
                   [](LogEvent const&) {},
                   [](CompleteEvent const& complete) {
                       // No enablement check here, since nothing is built before the call.
                       log::write(log::Level::Info, bootstrap_target, "bootstrap complete",
                                  {{"install_root", complete.install_root}});
                   },
                   [](FailedEvent const& failed) {
                       // Failures are recorded at Error level, so they remain visible when Info is
                       // filtered out.
                       if (!log::enabled(log::Level::Error, bootstrap_target))
                           return;
                       std::string stage = optional_text(failed.stage);
                       log::write(log::Level::Error, bootstrap_target, "bootstrap FAILED",
                                  {{"stage", log::Raw{stage}}, {"error", failed.error}});
                   },
               },
               event);
}

void send_payload(shell::WindowShell& window, nlohmann::ordered_json const& payload)
{
    // A returned error is only logged as a warning; nothing is retried.
    auto sent = window.emit(bootstrap_event_name, payload);
    if (!sent)
        log::write(log::Level::Warn, bootstrap_target, "failed to emit bootstrap event", {{"e", sent.error()}});
}

void report_exception(std::exception const& e)
{
    // A thrown exception is wrapped in Error, so its warning has the same shape as a returned
    // error.
    Error error(e.what());
    log::write(log::Level::Warn, bootstrap_target, "failed to emit bootstrap event", {{"e", error}});
}

} // namespace

std::string_view stage_state_text(StageState state)
{
    switch (state) {
    case StageState::Running:
        return "running";
    case StageState::Succeeded:
        return "succeeded";
    case StageState::Skipped:
        return "skipped";
    case StageState::Failed:
        return "failed";
    }
    return "running";
}

// Any value other than Stdout maps to "stderr".
std::string_view log_stream_text(LogStream stream) { return stream == LogStream::Stdout ? "stdout" : "stderr"; }

Json to_json(BootstrapEvent const& event)
{
    // Optional fields are left out when absent; the exception is protocolVersion, which is written
    // as null.
    Json payload = Json::object();
    std::visit(Overloaded{
                   [&](ManifestEvent const& manifest) {
                       payload["type"] = "manifest";
                       Json stages = Json::array();
                       for (auto const& stage : manifest.stages)
                           stages.push_back(stage_info_json(stage));
                       payload["stages"] = std::move(stages);
                       payload["protocolVersion"] =
                           manifest.protocol_version ? Json(*manifest.protocol_version) : Json(nullptr);
                   },
                   [&](StageEvent const& stage) {
                       payload["type"] = "stage";
                       payload["name"] = stage.name;
                       payload["state"] = stage_state_text(stage.state);
                       if (stage.duration_ms)
                           payload["durationMs"] = *stage.duration_ms;
                       if (stage.result)
                           payload["result"] = frame_json(*stage.result);
                       if (stage.error)
                           payload["error"] = *stage.error;
                   },
                   [&](CancellationEvent const& cancellation) {
                       payload["type"] = "cancellation";
                       payload["allowed"] = cancellation.allowed;
                       if (cancellation.reason)
                           payload["reason"] = *cancellation.reason;
                   },
                   [&](LogEvent const& line) {
                       payload["type"] = "log";
                       if (line.stage)
                           payload["stage"] = *line.stage;
                       payload["line"] = line.line;
                       payload["stream"] = log_stream_text(line.stream);
                   },
                   [&](CompleteEvent const& complete) {
                       payload["type"] = "complete";
                       payload["installRoot"] = complete.install_root;
                       payload["marker"] = complete.marker;
                   },
                   [&](FailedEvent const& failed) {
                       payload["type"] = "failed";
                       if (failed.stage)
                           payload["stage"] = *failed.stage;
                       payload["error"] = failed.error;
                   },
               },
               event);
    return payload;
}

// Produces the compact one-line form of the payload.
std::string serialize(BootstrapEvent const& event) { return to_json(event).dump(); }

void emit_bootstrap_event(shell::WindowShell& window, BootstrapEvent const& event)
{
    // Log events skip write_record and to_json, since they go through the per-line payload path.
    if (auto const* line = std::get_if<LogEvent>(&event)) {
        emit_log_line(window, line->stage ? std::optional<std::string_view>(*line->stage) : std::nullopt, line->line,
                      line->stream);
        return;
    }
    // The record is written before sending, so it exists even when emitting fails.
    write_record(event);
    // Exceptions from building or sending the payload are caught here and reported as warnings.
    try {
        send_payload(window, nlohmann::ordered_json(to_json(event)));
    } catch (std::exception const& e) {
        report_exception(e);
    }
}

void emit_log_line(shell::WindowShell& window, std::optional<std::string_view> stage, std::string_view line,
                   LogStream stream)
{
    try {
        // Built straight into the shell's value type: this runs once per script output line.
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["type"] = "log";
        if (stage)
            payload["stage"] = *stage;
        payload["line"] = line;
        payload["stream"] = log_stream_text(stream);
        send_payload(window, payload);
    } catch (std::exception const& e) {
        report_exception(e);
    }
}

// Both payloads get their keys in the same order as emit_log_line (type, stage, line, stream), so
// a send produces the same JSON.
LogLineSender::LogLineSender(shell::WindowShell& window, std::optional<std::string_view> stage) : m_window(window)
{
    for (LogStream stream : {LogStream::Stdout, LogStream::Stderr}) {
        // Index 0 holds the stdout payload and index 1 the stderr payload; send uses the same
        // mapping.
        nlohmann::ordered_json& payload = m_payloads[stream == LogStream::Stdout ? 0 : 1];
        payload = nlohmann::ordered_json::object();
        payload["type"] = "log";
        if (stage)
            payload["stage"] = *stage;
        // line starts as an empty string because send takes a std::string reference to it; a
        // non-string value would make get_ref throw.
        payload["line"] = "";
        payload["stream"] = log_stream_text(stream);
    }
}

void LogLineSender::send(std::string_view line, LogStream stream)
{
    nlohmann::ordered_json& payload = m_payloads[stream == LogStream::Stdout ? 0 : 1];
    try {
        // The line is overwritten in place, and the payload keeps it until the next send on that
        // stream.
        payload["line"].get_ref<std::string&>().assign(line);
        send_payload(m_window, payload);
    } catch (std::exception const& e) {
        report_exception(e);
    }
}

// A host line goes to the window as a stdout log event with no stage, and to the log under the
// target "bootstrap.log".
void host_log_line(shell::WindowShell& window, std::string_view text)
{
    emit_log_line(window, std::nullopt, text, LogStream::Stdout);
    log::write(log::Level::Info, "bootstrap.log", text);
}

} // namespace zarn::bootstrap
