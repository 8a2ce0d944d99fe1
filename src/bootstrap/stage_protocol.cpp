/*
 * Reads the install script's stdout protocol: a manifest line listing the stages, and one result
 * frame line per stage, each a single JSON object on its own line among other output. Each
 * candidate line is parsed with a callback that keeps its own container stack and counts the keys
 * the host reads, because the parsed value keeps only one value per key. read_manifest_line and
 * read_result_frame_line then refuse duplicates, check types and build a Manifest or a
 * StageResultPayload. find_manifest and find_result_frame return the first line of the captured
 * output that reads successfully, after splitting and Unicode-aware trimming. The remaining
 * functions check the manifest against the fixed offline stage list and build error texts that
 * write exit codes as Some(n) or None.
 */
#include "bootstrap/stage_protocol.h"

#include <array>
#include <limits>

namespace zarn::bootstrap {

namespace {

using Json = nlohmann::ordered_json;

// What the parser saw of the keys that matter. The JSON reader keeps only the last value of
// a repeated key, so repetitions have to be counted while parsing. Only the objects the host
// reads are watched (the top-level object and the elements of its `stages` array), and only
// their known keys: a repeated unknown key, or one inside `data`, is nobody's business.
struct KeyCounts {
    // Top level, for both the manifest and the frame.
    int stages = 0;
    int protocol_version = 0; // both spellings together
    int stage = 0;
    int ok = 0;
    int skipped = 0;
    int reason = 0;
    int data = 0;
    // The first known key repeated inside any element of `stages`, or empty.
    std::string repeated_stage_key;
};

// One entry per open object or array. Its flags are decided when it opens, from its parent, and
// key is overwritten at each key so it names the value being read.
struct Container {
    bool is_object = false;
    bool is_root = false;
    bool is_stages_array = false; // the top-level `stages` array
    bool is_stage_element = false; // an object directly inside it
    std::string key;              // the key being read, for objects
    // Known keys of a stage element: name, title, category, needs_user_input (both spellings).
    std::array<int, 4> stage_key_counts{};
};

// The order matches stage_key_counts. needsUserInput maps to index 3 as well, so giving both
// spellings in one element counts as a repeat.
constexpr std::array<std::string_view, 4> stage_key_names = {"name", "title", "category", "needs_user_input"};

int stage_key_index(std::string_view key)
{
    if (key == "needsUserInput")
        return 3;
    for (std::size_t i = 0; i < stage_key_names.size(); ++i) {
        if (key == stage_key_names[i])
            return static_cast<int>(i);
    }
    return -1;
}

// Unknown keys are not counted. Both spellings of protocol_version share one counter, so giving
// both is refused as a duplicate.
void count_top_level_key(KeyCounts& counts, std::string_view key)
{
    if (key == "stages")
        ++counts.stages;
    else if (key == "protocol_version" || key == "protocolVersion")
        ++counts.protocol_version;
    else if (key == "stage")
        ++counts.stage;
    else if (key == "ok")
        ++counts.ok;
    else if (key == "skipped")
        ++counts.skipped;
    else if (key == "reason")
        ++counts.reason;
    else if (key == "data")
        ++counts.data;
}

struct ParsedLine {
    Json value; // discarded when the line is not JSON
    KeyCounts counts;
};

// Parses a line with exceptions off, so a line that is not valid JSON yields a discarded value.
// The callers then reject it as "not a JSON object".
ParsedLine parse_line(std::string_view line)
{
    ParsedLine parsed;
    std::vector<Container> stack;
    // Returns true for every event, so nothing is filtered out; the callback only watches. The
    // depth argument is ignored in favour of the callback's own stack.
    auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& value) -> bool {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start: {
            Container next;
            next.is_object = event == Json::parse_event_t::object_start;
            if (stack.empty()) {
                // Only an outermost object is the root; for a top-level array nothing is ever
                // counted.
                next.is_root = next.is_object;
            } else {
                Container const& parent = stack.back();
                // Example: in {"stages":[{"name":...}]} the array opens while the root's current
                // key is "stages", and the object inside it becomes a stage element.
                next.is_stages_array = !next.is_object && parent.is_root && parent.key == "stages";
                next.is_stage_element = next.is_object && parent.is_stages_array;
            }
            stack.push_back(std::move(next));
            break;
        }
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            if (!stack.empty())
                stack.pop_back();
            break;
        case Json::parse_event_t::key: {
            if (stack.empty())
                break;
            Container& object = stack.back();
            // The key is stored before counting, so a nested container opened next can see which
            // key it is the value of.
            object.key = value.get_ref<std::string const&>();
            if (object.is_root) {
                count_top_level_key(parsed.counts, object.key);
            } else if (object.is_stage_element) {
                int index = stage_key_index(object.key);
                // Only the first key to reach a count of 2 is kept, under its canonical name. For
                // example, needsUserInput followed by needs_user_input reports needs_user_input.
                if (index >= 0 && ++object.stage_key_counts[static_cast<std::size_t>(index)] == 2
                    && parsed.counts.repeated_stage_key.empty())
                    parsed.counts.repeated_stage_key = stage_key_names[static_cast<std::size_t>(index)];
            }
            break;
        }
        case Json::parse_event_t::value:
            break;
        }
        return true;
    };
    // Only an object can be a record; anything else is skipped without running the parser.
    if (line.empty() || line.front() != '{')
        return parsed;
    // The parse uses the callback only to count keys; the returned value is what the callers
    // inspect.
    parsed.value = Json::parse(line.begin(), line.end(), callback, /*allow_exceptions=*/false);
    return parsed;
}

Error missing_field(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }
Error duplicate_field(std::string_view name) { return Error("duplicate field `" + std::string(name) + "`"); }
Error invalid_type(std::string_view name, std::string_view expected)
{
    return Error("invalid type for field `" + std::string(name) + "`, expected " + std::string(expected));
}

// The value of a key given in either spelling; the caller has already refused both at once.
Json const* find_either(Json const& object, std::string_view first, std::string_view second)
{
    // When both spellings are present, the first one wins, but duplicates have already been
    // refused by then.
    auto it = object.find(first);
    if (it != object.end())
        return &*it;
    it = object.find(second);
    if (it != object.end())
        return &*it;
    return nullptr;
}

// A missing key and a non-string value give distinct errors, each naming the field.
Result<std::string> read_string(Json const& object, std::string_view name)
{
    auto it = object.find(name);
    if (it == object.end())
        return missing_field(name);
    if (!it->is_string())
        return invalid_type(name, "a string");
    return it->get<std::string>();
}

Result<StageInfo> read_stage_info(Json const& element)
{
    if (!element.is_object())
        return Error("invalid type for a stage, expected an object");
    StageInfo info;
    // Read in the order name, title, category; the first missing or non-string field stops the
    // read with its error.
    for (auto [field, name] : {std::pair{&info.name, "name"}, {&info.title, "title"}, {&info.category, "category"}}) {
        auto text = read_string(element, name);
        if (!text)
            return text.error();
        *field = std::move(text.value());
    }
    // Either spelling is accepted, but a missing value is reported under the snake_case name.
    Json const* needs_input = find_either(element, "needs_user_input", "needsUserInput");
    if (needs_input == nullptr)
        return missing_field("needs_user_input");
    if (!needs_input->is_boolean())
        return invalid_type("needs_user_input", "a boolean");
    info.needs_user_input = needs_input->get<bool>();
    return info;
}

// An absent or null version is no version, not an error. An unsigned value above 4294967295 is
// refused, for example 4294967296 gives "protocol_version out of range: 4294967296". A negative
// integer such as -1 is refused the same way, and any other type is an invalid type.
Result<std::optional<std::uint32_t>> read_protocol_version(Json const* value)
{
    if (value == nullptr || value->is_null())
        return std::optional<std::uint32_t>();
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        if (number > std::numeric_limits<std::uint32_t>::max())
            return Error("protocol_version out of range: " + std::to_string(number));
        return std::optional<std::uint32_t>(static_cast<std::uint32_t>(number));
    }
    if (value->is_number_integer()) {
        auto number = value->get<std::int64_t>();
        if (number < 0)
            return Error("protocol_version out of range: " + std::to_string(number));
        return std::optional<std::uint32_t>(static_cast<std::uint32_t>(number));
    }
    return invalid_type("protocol_version", "an integer from 0 to 4294967295");
}

// Only A to Z are folded, so bytes of multi-byte characters must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Calls visit with every line of the captured text, cleaned as the protocol reads it: split
// at line feeds, a trailing carriage return and surrounding white space removed, empty lines
// skipped. Stops when visit returns true.
template<typename Visit>
void for_each_clean_line(std::string_view text, Visit visit)
{
    // The last line is visited even without a final line feed.
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Trimmed after the carriage return is removed, so a line like "  {..}  \r" reduces to the
        // object alone.
        line = trim_white_space(line);
        if (!line.empty() && visit(line))
            return;
    }
}

// Decodes the code point that starts at text[i]; false when the bytes there are not UTF-8.
bool decode_at(std::string_view text, std::size_t i, char32_t& code_point, std::size_t& length)
{
    // The lead byte gives the length, 1 to 4, and each following byte must have the form 10xxxxxx.
    // Example: C2 A0 gives count 2 and value 0x02, then (0x02 << 6) | 0x20 = 0xA0, a no-break
    // space of length 2.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        code_point = lead;
        length = 1;
        return true;
    }
    std::size_t count;
    char32_t value;
    if ((lead & 0xE0) == 0xC0) {
        count = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        count = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        count = 4;
        value = lead & 0x07;
    } else {
        return false;
    }
    // A sequence cut off by the end of the text is not UTF-8.
    if (i + count > text.size())
        return false;
    for (std::size_t k = 1; k < count; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return false;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    code_point = value;
    length = count;
    return true;
}

// The code points of the Unicode White_Space property, including 0x85, 0xA0 and 0x3000 next to the
// ASCII ones.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

} // namespace

// Trimming stops at the first byte that does not decode, so invalid UTF-8 at either edge is kept.
// Example: "\xff " loses only its trailing space.
std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        std::size_t length;
        if (!decode_at(text, begin, c, length) || !is_white_space(c))
            break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes, enough for the longest four-byte
        // character.
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        char32_t c;
        std::size_t length;
        // Example: a trailing E3 80 80 (U+3000) steps start back from end-1 to end-3, decodes
        // three bytes ending exactly at end, and is removed.
        if (!decode_at(text, start, c, length) || start + length != end || !is_white_space(c))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Checks run in order: object, stages array, duplicate keys, each stage, then the version; the
// first failure is returned.
Result<Manifest> read_manifest_line(std::string_view line)
{
    ParsedLine parsed = parse_line(line);
    Json const& value = parsed.value;
    if (!value.is_object())
        return Error("not a JSON object");
    auto stages = value.find("stages");
    if (stages == value.end() || !stages->is_array())
        return Error("not a manifest: no `stages` array");

    KeyCounts const& counts = parsed.counts;
    if (counts.stages > 1)
        return duplicate_field("stages");
    if (counts.protocol_version > 1)
        return duplicate_field("protocol_version");
    if (!counts.repeated_stage_key.empty())
        return duplicate_field(counts.repeated_stage_key);

    Manifest manifest;
    manifest.stages.reserve(stages->size());
    for (Json const& element : *stages) {
        auto info = read_stage_info(element);
        if (!info)
            return info.error();
        manifest.stages.push_back(std::move(info.value()));
    }
    // An absent version is allowed, so protocol_version may stay empty.
    auto version = read_protocol_version(find_either(value, "protocol_version", "protocolVersion"));
    if (!version)
        return version.error();
    manifest.protocol_version = version.value();
    return manifest;
}

// A line without a boolean ok and a string stage is not a frame. Both {"stage":null} and
// {"ok":"true"} are refused with the same text.
Result<StageResultPayload> read_result_frame_line(std::string_view line)
{
    ParsedLine parsed = parse_line(line);
    Json const& value = parsed.value;
    if (!value.is_object())
        return Error("not a JSON object");
    auto ok = value.find("ok");
    auto stage = value.find("stage");
    if (ok == value.end() || !ok->is_boolean() || stage == value.end() || !stage->is_string())
        return Error("not a result frame: no boolean `ok` with a string `stage`");

    KeyCounts const& counts = parsed.counts;
    // Repeats of stages or protocol_version are counted by the parser but not refused for a frame.
    for (auto [count, name] : {std::pair{counts.stage, "stage"}, {counts.ok, "ok"}, {counts.skipped, "skipped"},
                               {counts.reason, "reason"}, {counts.data, "data"}}) {
        if (count > 1)
            return duplicate_field(name);
    }

    StageResultPayload frame;
    frame.stage = stage->get<std::string>();
    frame.ok = ok->get<bool>();
    // Without skipped, the frame keeps its default value for it.
    if (auto skipped = value.find("skipped"); skipped != value.end()) {
        if (!skipped->is_boolean())
            return invalid_type("skipped", "a boolean");
        frame.skipped = skipped->get<bool>();
    }
    // A null reason is treated like an absent one.
    if (auto reason = value.find("reason"); reason != value.end() && !reason->is_null()) {
        if (!reason->is_string())
            return invalid_type("reason", "a string or null");
        frame.reason = reason->get<std::string>();
    }
    // Any JSON value is kept as data, null included.
    if (auto data = value.find("data"); data != value.end())
        frame.data = *data;
    return frame;
}

// Lines that fail any check are passed over, so a malformed manifest line before a good one does
// not hide it. Output with no readable manifest gives an empty optional.
std::optional<Manifest> find_manifest(std::string_view captured_stdout)
{
    std::optional<Manifest> found;
    for_each_clean_line(captured_stdout, [&](std::string_view line) {
        auto manifest = read_manifest_line(line);
        if (manifest)
            found = std::move(manifest.value());
        return found.has_value();
    });
    return found;
}

// The first readable frame wins: a failing frame followed by a succeeding one ends the stage as
// failed.
std::optional<StageResultPayload> find_result_frame(std::string_view captured_stdout)
{
    std::optional<StageResultPayload> found;
    for_each_clean_line(captured_stdout, [&](std::string_view line) {
        auto frame = read_result_frame_line(line);
        if (frame)
            found = std::move(frame.value());
        return found.has_value();
    });
    return found;
}

Result<void> check_offline_manifest(Manifest const& manifest)
{
    constexpr std::string_view refusal = "refusing non-offline install manifest";
    // The number of offline stage names, checked first, before any name.
    constexpr std::size_t expected = std::size(offline_stage_names);
    if (manifest.stages.size() != expected) {
        return Error("expected " + std::to_string(expected) + " offline stages, received "
                     + std::to_string(manifest.stages.size()))
            .context(std::string(refusal));
    }
    for (std::size_t i = 0; i < expected; ++i) {
        std::string const& received = manifest.stages[i].name;
        // Positions are compared in order, ignoring ASCII case, and reported 1-based. Example: uv
        // first gives "stage 1 must be windows-bundle-download, received uv" under the refusal
        // context.
        if (!equals_ignoring_ascii_case(received, offline_stage_names[i])) {
            return Error("stage " + std::to_string(i + 1) + " must be " + std::string(offline_stage_names[i])
                         + ", received " + received)
                .context(std::string(refusal));
        }
    }
    return {};
}

// An exit code reads "Some(3)"; no code, as after a kill by signal, reads "None".
std::string exit_status_text(std::optional<int> exit_code)
{
    if (!exit_code)
        return "None";
    return "Some(" + std::to_string(*exit_code) + ")";
}

std::string manifest_failed_text(std::optional<int> exit_code, std::string_view captured_stderr)
{
    std::string text = "install.ps1 -Manifest failed: exit " + exit_status_text(exit_code) + "\n";
    text += trim_white_space(captured_stderr);
    return text;
}

// Output up to 4000 bytes is kept whole and untrimmed. Longer output is cut to at most 4000 bytes
// and followed by "...".
std::string no_manifest_text(std::string_view captured_stdout)
{
    constexpr std::size_t limit = 4000;
    std::string text = "install.ps1 -Manifest produced no parseable JSON payload\n";
    if (captured_stdout.size() <= limit) {
        text += captured_stdout;
        return text;
    }
    // Cut back to a character boundary: a position is one unless its byte continues a
    // multi-byte character.
    std::size_t cut = limit;
    // Example: a three-byte character at bytes 3998 to 4000 makes bytes 4000 and 3999
    // continuations, so cut stops at 3998 and the character is dropped whole.
    while (cut > 0 && (static_cast<unsigned char>(captured_stdout[cut]) & 0xC0) == 0x80)
        --cut;
    text += captured_stdout.substr(0, cut);
    text += "...";
    return text;
}

// The stage name and the exit status in Some(n) or None form, as in "exit=Some(0)".
std::string no_frame_text(std::string_view stage, std::optional<int> exit_code)
{
    return "install.ps1 -Stage " + std::string(stage) + " produced no JSON result frame (exit="
        + exit_status_text(exit_code) + ")";
}

} // namespace zarn::bootstrap
