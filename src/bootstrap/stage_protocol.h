#pragma once

// The stage protocol, host side: the records the install script prints as JSON machine lines
// (the stage manifest and the per-stage result frame), the readers that pick those lines out
// of a call's captured standard output, the acceptance rule for manifests, and the texts the
// host makes of the protocol's failures. Everything here is a plain function over text; the
// runner captures the output and the install and update runs decide what a frame means.
//
// Reading rules shared by every record: keys may come in any order and unknown keys are
// ignored; a known key given twice ("duplicate field") or a required key missing ("missing
// field") makes the object unreadable, and so does a value of the wrong JSON type. A reader
// that meets an unreadable candidate skips that line and goes on with the next one.

#include "util/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::bootstrap {

// One element of the manifest's `stages`.
struct StageInfo {
    std::string name;     // stable stage name, the argument of the stage call
    std::string title;    // what a user interface shows
    std::string category; // "download", "install", "finalize" in the production set
    bool needs_user_input = false; // also accepted as `needsUserInput`

    bool operator==(StageInfo const&) const = default;
};

// The content of the manifest line.
struct Manifest {
    std::vector<StageInfo> stages;                // in run order
    std::optional<std::uint32_t> protocol_version; // absent (or null) means unknown

    bool operator==(Manifest const&) const = default;
};

// The content of a result frame. `data` is passed on unread, with its keys in the order the
// script wrote them.
struct StageResultPayload {
    std::string stage;
    bool ok = false;
    bool skipped = false;
    std::optional<std::string> reason;
    nlohmann::ordered_json data; // null when absent

    bool operator==(StageResultPayload const&) const = default;
};

// The production stage set, the only manifest an install run accepts, in run order.
inline constexpr std::string_view offline_stage_names[] = {
    "windows-bundle-download", "windows-bundle-install", "path", "config-templates", "bootstrap-marker",
};

// Reads one output line as a manifest. Fails when the line is not a manifest candidate (not
// a JSON object whose `stages` is an array) or when the candidate is unreadable; the error
// says why ("missing field `title`", "duplicate field `stages`", ...). The line is taken
// as it is: find_manifest does the trimming.
Result<Manifest> read_manifest_line(std::string_view line);

// Reads one output line as a result frame. Candidates are JSON objects whose `ok` is a
// boolean and whose `stage` is a string; an error frame with `stage` null is not a frame.
Result<StageResultPayload> read_result_frame_line(std::string_view line);

// The first readable manifest line of a manifest call's captured standard output.
std::optional<Manifest> find_manifest(std::string_view captured_stdout);

// The first readable result frame of a stage call's captured standard output; a second
// frame is ignored.
std::optional<StageResultPayload> find_result_frame(std::string_view captured_stdout);

// Accepts exactly the production stage set (names compared ignoring ASCII letter case),
// or refuses with "refusing non-offline install manifest: <why>" as its alternate form.
Result<void> check_offline_manifest(Manifest const& manifest);

// An exit status as the host's texts print it: "Some(3)", or "None" when the process gave
// no status (ended by a signal).
std::string exit_status_text(std::optional<int> exit_code);

// "install.ps1 -Manifest failed: exit Some(3)\n<standard error, trimmed>"
std::string manifest_failed_text(std::optional<int> exit_code, std::string_view captured_stderr);

// "install.ps1 -Manifest produced no parseable JSON payload\n<standard output>", the output
// cut to its first 4000 bytes (back to a whole UTF-8 character) and "..." when longer.
std::string no_manifest_text(std::string_view captured_stdout);

// "install.ps1 -Stage <stage> produced no JSON result frame (exit=Some(0))"
std::string no_frame_text(std::string_view stage, std::optional<int> exit_code);

// The text without leading and trailing white space (the Unicode White_Space set, as the
// script's own trimming understands it). Bytes that are not UTF-8 stop the trimming.
std::string_view trim_white_space(std::string_view text);

} // namespace zarn::bootstrap
