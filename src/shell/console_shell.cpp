/*
 * Turns "bootstrap" events into console output. emit takes the mutex and records any refusal
 * carried by a "cancellation" event. It then either dumps the payload as one JSON line or hands it
 * to write_readable. The readable path keeps the stage names and titles of the latest "manifest",
 * so later "stage" events can be numbered [i/n] and titled through stage_prefix. note and
 * refusal_reason take the same mutex, so lines from different threads never interleave.
 */
#include "shell/console_shell.h"

#include "platform/open_path.h"

#include <algorithm>

namespace zarn::shell {

namespace {

// Gives an empty string when the key is absent or not a string, so a malformed payload prints
// blanks instead of throwing.
std::string text_member(nlohmann::ordered_json const& payload, char const* key)
{
    auto const found = payload.find(key);
    return found != payload.end() && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

ConsoleShell::ConsoleShell(ConsoleFormat format, std::ostream& out, std::ostream& err)
    : m_format(format), m_out(out), m_err(err)
{
}

Result<void> ConsoleShell::emit(std::string_view event, nlohmann::ordered_json const& payload)
{
    // Events other than "bootstrap" are accepted and dropped, with a success result.
    if (event != "bootstrap")
        return {};
    std::lock_guard lock(m_mutex);
    // Every cancellation event overwrites the stored reason. A refusal (allowed false) that has a
    // reason sets it, and anything else clears it, so only the latest event counts.
    if (text_member(payload, "type") == "cancellation") {
        auto const allowed = payload.find("allowed");
        bool const refused = allowed != payload.end() && allowed->is_boolean() && !allowed->get<bool>();
        m_refusal_reason = refused && payload.contains("reason") ? std::optional(text_member(payload, "reason"))
                                                                 : std::nullopt;
    }
    if (m_format == ConsoleFormat::Json) {
        // A script's line is valid UTF-8 (the runner sees to it); anything else gets U+FFFD
        // rather than losing the event.
        m_out << payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n' << std::flush;
        return {};
    }
    write_readable(payload);
    return {};
}

void ConsoleShell::write_readable(nlohmann::ordered_json const& payload)
{
    // Other types, such as "log" and "cancellation", write nothing in this format.
    std::string const type = text_member(payload, "type");
    if (type == "manifest") {
        // A new manifest replaces the previous stage list rather than extending it. Names and
        // titles stay parallel: index i of one matches index i of the other.
        m_stage_names.clear();
        m_stage_titles.clear();
        if (auto const stages = payload.find("stages"); stages != payload.end() && stages->is_array()) {
            for (auto const& stage : *stages) {
                m_stage_names.push_back(text_member(stage, "name"));
                m_stage_titles.push_back(text_member(stage, "title"));
            }
        }
    } else if (type == "stage") {
        std::string const name = text_member(payload, "name");
        std::string const state = text_member(payload, "state");
        std::string line = stage_prefix(name);
        if (state == "running") {
            auto const position = std::find(m_stage_names.begin(), m_stage_names.end(), name);
            // A stage absent from the manifest, or one with an empty title, prints "running ...".
            std::string const title =
                position == m_stage_names.end() ? std::string() : m_stage_titles[position - m_stage_names.begin()];
            line += title.empty() ? "running ..." : title + " ...";
        } else {
            line += state;
            if (auto const duration = payload.find("durationMs"); duration != payload.end() && duration->is_number())
                line += " (" + std::to_string(duration->get<std::uint64_t>()) + " ms)";
            // A top-level "error" wins; otherwise the reason inside a "result" object is used. For
            // example, a skipped stage with result.reason "nothing to do" prints "skipped (5 ms):
            // nothing to do". A null reason yields an empty string, so nothing is appended.
            std::string reason = text_member(payload, "error");
            if (reason.empty() && payload.contains("result") && payload["result"].is_object())
                reason = text_member(payload["result"], "reason");
            if (!reason.empty())
                line += ": " + reason;
        }
        m_out << line << '\n' << std::flush;
    } else if (type == "complete") {
        m_out << "Installation complete: " << text_member(payload, "installRoot") << '\n' << std::flush;
    } else if (type == "failed") {
        std::string const stage = text_member(payload, "stage");
        // Failure lines go to the error stream, and " at <stage>" is left out when the event names
        // no stage.
        m_err << "Installation failed" << (stage.empty() ? "" : " at " + stage) << ": " << text_member(payload, "error")
              << '\n'
              << std::flush;
    }
}

std::string ConsoleShell::stage_prefix(std::string const& name) const
{
    auto const position = std::find(m_stage_names.begin(), m_stage_names.end(), name);
    if (position == m_stage_names.end())
        return name + ": ";
    // The position is 1-based: the second of five manifest stages gives "[2/5] name: ", while an
    // unknown name gets no bracket at all.
    return "[" + std::to_string(position - m_stage_names.begin() + 1) + "/" + std::to_string(m_stage_names.size()) +
           "] " + name + ": ";
}

Result<void> ConsoleShell::open_path(std::filesystem::path const& path) { return platform::open_path(path); }

Result<int> ConsoleShell::run(WindowConfig const&, std::function<void(WindowShell&)>)
{
    return Error("the unattended mode has no window to run");
}

void ConsoleShell::note(std::string_view line)
{
    std::lock_guard lock(m_mutex);
    m_err << line << '\n' << std::flush;
}

std::optional<std::string> ConsoleShell::refusal_reason() const
{
    std::lock_guard lock(m_mutex);
    return m_refusal_reason;
}

} // namespace zarn::shell
