/*
 * Tests for the host side of the stage protocol. They cover the manifest and result-frame readers,
 * the offline acceptance rule, the failure texts and the trimming, mostly as parameterised tables.
 * Manifest lines are built from `offline_stage_names`, so a valid line always carries the five
 * production stages in run order. Each case struct begins with a `what` label that `PrintTo` shows
 * in test names and that every assertion repeats. Each case runs captured output through
 * `find_manifest` or `find_result_frame` and checks whether a record is found and what it holds.
 */
#include "bootstrap/stage_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::bootstrap {
namespace {

// Builds one stage object with a fixed title, category and `needs_user_input`. `extra` is spliced
// in just before the closing brace, so it can add keys the object already has. For example,
// `stage_json("path", R"(,"title":"again")")` yields an object with `title` twice, which the
// reader must refuse.
std::string stage_json(std::string_view name, std::string_view extra = "")
{
    return R"({"name":")" + std::string(name) + R"(","title":"T","category":"finalize","needs_user_input":false)"
        + std::string(extra) + "}";
}

// `version_part` is appended after the `stages` array as raw text. The default gives
// `"protocol_version":1`; other fragments test null, out-of-range, fractional and doubled version
// keys.
std::string offline_manifest_line(std::string_view version_part = R"(,"protocol_version":1)")
{
    std::string line = R"({"stages":[)";
    // Puts commas only between elements; a trailing comma would make the whole line invalid JSON
    // rather than an unreadable candidate.
    bool first = true;
    for (auto name : offline_stage_names) {
        if (!first)
            line += ",";
        first = false;
        line += stage_json(name);
    }
    line += "]";
    line += version_part;
    line += "}";
    return line;
}

// `stage_count` and `version` are checked only when `found` is true, so cases expecting no
// manifest leave them at their defaults.
struct ManifestCase {
    char const* what;
    std::string output;
    bool found;
    std::size_t stage_count = 0;
    std::optional<std::uint32_t> version = std::nullopt;
};

// Test names show what each case is about, not the bytes of the case.
void PrintTo(ManifestCase const& c, std::ostream* out) { *out << c.what; }

class FindManifest : public testing::TestWithParam<ManifestCase> {};

TEST_P(FindManifest, picks_the_first_readable_manifest_line)
{
    ManifestCase const& c = GetParam();
    // `found` decides whether the case expects a readable manifest; when it does, only the stage
    // count and the version are compared, not the stage contents.
    auto manifest = find_manifest(c.output);
    ASSERT_EQ(manifest.has_value(), c.found) << c.what;
    if (c.found) {
        EXPECT_EQ(manifest->stages.size(), c.stage_count) << c.what;
        EXPECT_EQ(manifest->protocol_version, c.version) << c.what;
    }
}

// The first case has a later `{"stages":[]}` line, so a count of 5 shows the first readable line
// wins. U+00A0 and U+3000 around a line are trimmed as white space. 4294967296 is one past the
// `uint32_t` range and makes the line unreadable. Repeated keys count as duplicates only when the
// key is known, so a doubled `x` is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindManifest,
    testing::Values(
        ManifestCase{"after progress lines, before more JSON",
                     "Resolving stages...\n{\"progress\":1}\n" + offline_manifest_line() + "\n{\"stages\":[]}\n", true,
                     5, 1},
        ManifestCase{"CRLF and padding", "   " + offline_manifest_line() + "  \r\n", true, 5, 1},
        ManifestCase{"no-break spaces around the line", "\u00a0" + offline_manifest_line() + "\u3000\n", true, 5, 1},
        ManifestCase{"empty stages, no version", "{\"stages\":[]}\n", true, 0, std::nullopt},
        ManifestCase{"element without title skipped, later line found",
                     R"({"stages":[{"name":"a","category":"c","needs_user_input":false}]})"
                     "\n"
                         + offline_manifest_line() + "\n",
                     true, 5, 1},
        ManifestCase{"camel-case spellings", R"({"protocolVersion":7,"stages":[{"name":"a","title":"t","category":"c","needsUserInput":true}]})",
                     true, 1, 7},
        ManifestCase{"null version is unknown", offline_manifest_line(R"(,"protocol_version":null)"), true, 5,
                     std::nullopt},
        ManifestCase{"largest version", offline_manifest_line(R"(,"protocol_version":4294967295)"), true, 5,
                     4294967295u},
        ManifestCase{"version too large", offline_manifest_line(R"(,"protocol_version":4294967296)"), false},
        ManifestCase{"negative version", offline_manifest_line(R"(,"protocol_version":-1)"), false},
        ManifestCase{"fractional version", offline_manifest_line(R"(,"protocol_version":1.0)"), false},
        ManifestCase{"both version spellings", offline_manifest_line(R"(,"protocol_version":1,"protocolVersion":1)"),
                     false},
        ManifestCase{"stages given twice", R"({"stages":[],"stages":[]})", false},
        ManifestCase{"stage key given twice",
                     "{\"stages\":[" + stage_json("path", R"(,"title":"again")") + "]}", false},
        ManifestCase{"both input spellings in a stage",
                     "{\"stages\":[" + stage_json("path", R"(,"needsUserInput":true)") + "]}", false},
        ManifestCase{"repeated unknown keys are ignored", R"({"x":1,"x":2,"stages":[]})", true, 0, std::nullopt},
        ManifestCase{"stages not an array", R"({"stages":{}})", false},
        ManifestCase{"mistyped needs_user_input",
                     R"({"stages":[{"name":"a","title":"t","category":"c","needs_user_input":"no"}]})", false},
        ManifestCase{"a stage that is not an object", R"({"stages":[1]})", false},
        ManifestCase{"an array holding a manifest", "[{\"stages\":[]}]", false},
        ManifestCase{"progress text only", "Downloading...\n\n  \n", false},
        ManifestCase{"nothing", "", false}));

// The keys come in shuffled order, the unknown `extra` array is ignored, and the camel-case
// `needsUserInput` sets the flag to true.
TEST(FindManifest, reads_every_stage_field)
{
    auto manifest = find_manifest(
        R"({"stages":[{"category":"download","needsUserInput":true,"title":"Downloading","name":"windows-bundle-download","extra":[1]}],"protocol_version":1})");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->stages[0], (StageInfo{"windows-bundle-download", "Downloading", "download", true}));
}

// The error message names the offending key in backticks; a missing `title` inside a stage element
// is reported without saying which element it was.
TEST(ReadManifestLine, says_why_a_candidate_is_unreadable)
{
    EXPECT_EQ(read_manifest_line(R"({"stages":[{"name":"a","category":"c","needs_user_input":false}]})")
                  .error()
                  .message(),
              "missing field `title`");
    EXPECT_EQ(read_manifest_line(R"({"stages":[],"stages":[]})").error().message(), "duplicate field `stages`");
}

// An empty `refusal` means the manifest must be accepted. Otherwise it holds the exact alternate
// text the refusal must carry.
struct CheckCase {
    char const* what;
    std::vector<std::string> names;
    std::optional<std::string> refusal;
};

void PrintTo(CheckCase const& c, std::ostream* out) { *out << c.what; }

class CheckOfflineManifest : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckOfflineManifest, accepts_only_the_production_set)
{
    CheckCase const& c = GetParam();
    // Only the names vary between cases; title, category and input flag are the same for every
    // stage because the check looks at names alone.
    Manifest manifest;
    for (auto const& name : c.names)
        manifest.stages.push_back(StageInfo{name, "t", "c", false});
    auto result = check_offline_manifest(manifest);
    if (!c.refusal) {
        // The streamed message is evaluated only when the expectation fails, so `error()` is read
        // only on a result that is not ok.
        EXPECT_TRUE(result.ok()) << c.what << ": " << result.error().alternate();
    } else {
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.error().alternate(), *c.refusal) << c.what;
    }
}

// The stage count is checked before any name, so fifteen copies of `path` are refused for their
// count. Stage positions in the texts start at 1, so index 2 is "stage 3". The comparison ignores
// letter case but not padding, so `"path "` is refused and echoed with its trailing space.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckOfflineManifest,
    testing::Values(
        CheckCase{"production set",
                  {"windows-bundle-download", "windows-bundle-install", "path", "config-templates", "bootstrap-marker"},
                  std::nullopt},
        CheckCase{"upper case",
                  {"WINDOWS-BUNDLE-DOWNLOAD", "Windows-Bundle-Install", "PATH", "CONFIG-TEMPLATES", "Bootstrap-Marker"},
                  std::nullopt},
        CheckCase{"no stages", {}, "refusing non-offline install manifest: expected 5 offline stages, received 0"},
        CheckCase{"fifteen stages",
                  std::vector<std::string>(15, "path"),
                  "refusing non-offline install manifest: expected 5 offline stages, received 15"},
        CheckCase{"developer stage first",
                  {"uv", "windows-bundle-install", "path", "config-templates", "bootstrap-marker"},
                  "refusing non-offline install manifest: stage 1 must be windows-bundle-download, received uv"},
        CheckCase{"padded name",
                  {"windows-bundle-download", "windows-bundle-install", "path ", "config-templates",
                   "bootstrap-marker"},
                  "refusing non-offline install manifest: stage 3 must be path, received path "},
        CheckCase{"order swapped",
                  {"windows-bundle-download", "windows-bundle-install", "config-templates", "path",
                   "bootstrap-marker"},
                  "refusing non-offline install manifest: stage 3 must be path, received config-templates"}));

// An empty `frame` means the output must yield no readable result frame at all.
struct FrameCase {
    char const* what;
    std::string output;
    std::optional<StageResultPayload> frame;
};

void PrintTo(FrameCase const& c, std::ostream* out) { *out << c.what; }

class FindResultFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(FindResultFrame, picks_the_first_readable_frame)
{
    FrameCase const& c = GetParam();
    auto frame = find_result_frame(c.output);
    ASSERT_EQ(frame.has_value(), c.frame.has_value()) << c.what;
    if (frame)
        EXPECT_EQ(*frame, *c.frame) << c.what;
}

// The defaults match a frame whose optional keys are absent: not skipped, no reason, and null
// `data`.
StageResultPayload frame(std::string stage, bool ok, bool skipped = false, std::optional<std::string> reason = {},
                         nlohmann::ordered_json data = nullptr)
{
    return StageResultPayload{std::move(stage), ok, skipped, std::move(reason), std::move(data)};
}

// The unknown `duration_ms` key is ignored, and `data` keeps the script's key order (`b` before
// `a`). The duplicate rule does not reach inside `data`, so `{"k":1,"k":2}` is passed on as
// `{"k":2}`. A null `reason` reads the same as an absent one, while a number makes the frame
// unreadable.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindResultFrame,
    testing::Values(
        FrameCase{"full frame among progress",
                  "step 1\n{\"stage\":\"path\",\"ok\":true,\"skipped\":true,\"reason\":\"no desktop\",\"data\":{\"b\":1,\"a\":[2]},\"duration_ms\":12}\nbye\n",
                  frame("path", true, true, "no desktop", nlohmann::ordered_json::parse(R"({"b":1,"a":[2]})"))},
        FrameCase{"defaults when optional keys are absent", R"({"ok":false,"stage":"path"})", frame("path", false)},
        FrameCase{"ok as a string is not a frame", R"({"stage":"path","ok":"true"})", std::nullopt},
        FrameCase{"error frame with null stage is not a frame", R"({"ok":false,"stage":null,"reason":"boom"})",
                  std::nullopt},
        FrameCase{"error frame with a stage", R"({"ok":false,"stage":"path","reason":"unknown stage: path"})",
                  frame("path", false, false, "unknown stage: path")},
        FrameCase{"two frames: the first wins",
                  "{\"stage\":\"a\",\"ok\":true}\n{\"stage\":\"b\",\"ok\":false}\n", frame("a", true)},
        FrameCase{"unreadable first frame is skipped",
                  "{\"stage\":\"a\",\"ok\":true,\"skipped\":\"yes\"}\n{\"stage\":\"b\",\"ok\":true}\n",
                  frame("b", true)},
        FrameCase{"repeated ok makes it unreadable", R"({"stage":"a","ok":true,"ok":false})", std::nullopt},
        FrameCase{"repeated keys inside data are passed on", R"({"stage":"a","ok":true,"data":{"k":1,"k":2}})",
                  frame("a", true, false, std::nullopt, nlohmann::ordered_json::parse(R"({"k":2})"))},
        FrameCase{"null reason", R"({"stage":"a","ok":false,"reason":null})", frame("a", false)},
        FrameCase{"numeric reason makes it unreadable", R"({"stage":"a","ok":false,"reason":3})", std::nullopt},
        FrameCase{"CRLF line", "{\"stage\":\"a\",\"ok\":true}\r\n", frame("a", true)},
        FrameCase{"a scalar line", "true\n\"stage\"\n", std::nullopt},
        FrameCase{"an array line", R"([{"stage":"a","ok":true}])", std::nullopt}));

// Standard error is trimmed at both ends but keeps its inner newline. An empty standard error
// still leaves the newline after the status. Negative statuses print as given inside `Some(...)`.
TEST(ProtocolTexts, name_the_call_and_its_exit)
{
    EXPECT_EQ(manifest_failed_text(3, "\n  boom\nmore  \n"), "install.ps1 -Manifest failed: exit Some(3)\nboom\nmore");
    EXPECT_EQ(manifest_failed_text(std::nullopt, ""), "install.ps1 -Manifest failed: exit None\n");
    EXPECT_EQ(no_frame_text("path", 0), "install.ps1 -Stage path produced no JSON result frame (exit=Some(0))");
    EXPECT_EQ(no_frame_text("path", std::nullopt), "install.ps1 -Stage path produced no JSON result frame (exit=None)");
    EXPECT_EQ(exit_status_text(-1), "Some(-1)");
}

// Output of exactly 4000 bytes is within the limit, so it is kept whole and gets no "..." suffix.
TEST(ProtocolTexts, no_payload_text_keeps_short_output_whole)
{
    std::string output(4000, 'x');
    EXPECT_EQ(no_manifest_text(output), "install.ps1 -Manifest produced no parseable JSON payload\n" + output);
}

// When the cut at byte 4000 falls inside a character, it moves back to that character's first
// byte. With 3999 ASCII bytes, "é" takes bytes 3999 and 4000, so only the 3999 bytes remain before
// "...".
TEST(ProtocolTexts, no_payload_text_cuts_long_output_at_a_whole_character)
{
    // "é" is two bytes; with 3999 ASCII bytes before it, byte 4000 falls inside it.
    std::string output = std::string(3999, 'x') + "\u00e9" + "tail";
    EXPECT_EQ(no_manifest_text(output),
              "install.ps1 -Manifest produced no parseable JSON payload\n" + std::string(3999, 'x') + "...");
    // A four-byte character starting at byte 3998.
    std::string wide = std::string(3998, 'y') + "\U0001F600" + "z";
    EXPECT_EQ(no_manifest_text(wide),
              "install.ps1 -Manifest produced no parseable JSON payload\n" + std::string(3998, 'y') + "...");
    // A character ending exactly at byte 4000 stays.
    std::string exact = std::string(3998, 'y') + "\u00e9" + "z";
    EXPECT_EQ(no_manifest_text(exact),
              "install.ps1 -Manifest produced no parseable JSON payload\n" + std::string(3998, 'y') + "\u00e9...");
}

// Only the ends are trimmed, so the inner space and the zero-width space stay. In `"  \xff  "` the
// invalid byte stops trimming from each side, yet the spaces on both sides of it are removed.
TEST(TrimWhiteSpace, removes_unicode_white_space_at_both_ends_only)
{
    EXPECT_EQ(trim_white_space(" \t\u3000a b\u00a0\r\n"), "a b");
    EXPECT_EQ(trim_white_space("\u200b{}"), "\u200b{}"); // zero-width space is not white space
    EXPECT_EQ(trim_white_space("  \xff  "), "\xff");
    EXPECT_EQ(trim_white_space("   "), "");
}

} // namespace
} // namespace zarn::bootstrap
