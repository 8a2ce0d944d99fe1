/*
 * Drives ConsoleShell with string streams in both formats, checking the exact text each stream
 * receives and the remembered refusal reason. The readable test feeds a whole run, including event
 * types that print nothing. It shows how the manifest numbers stages and how a stage missing from
 * it prints without a counter.
 */
#include "shell/console_shell.h"

#include "shell/window_config.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zarn::shell {
namespace {

using json = nlohmann::ordered_json;

// Two stages, so readable lines carry [1/2] and [2/2]; the extra keys such as category and
// needs_user_input are ignored by the console.
json const manifest = json::parse(
    R"({"type":"manifest","protocolVersion":1,"stages":[
        {"name":"windows-bundle-download","title":"Downloading verified offline bundle","category":"download","needs_user_input":false},
        {"name":"windows-bundle-install","title":"Installing verified offline runtime","category":"install","needs_user_input":false}]})");

TEST(ConsoleShell, ReadableFormatWritesOneLinePerTransitionAndTheOutcome)
{
    std::ostringstream out;
    std::ostringstream err;
    ConsoleShell console(ConsoleFormat::Readable, out, err);
    // The cancellation, both log events and the succeeded stage's null reason add nothing to the
    // readable output. The first log even arrives before the manifest.
    json const events[] = {
        json::parse(R"({"type":"cancellation","allowed":true})"),
        json::parse(R"({"type":"log","line":"[bootstrap] using bundled install.ps1","stream":"stdout"})"),
        manifest,
        json::parse(R"({"type":"stage","name":"windows-bundle-download","state":"running"})"),
        json::parse(R"({"type":"log","stage":"windows-bundle-download","line":"42%","stream":"stdout"})"),
        json::parse(R"({"type":"stage","name":"windows-bundle-download","state":"succeeded","durationMs":1234,
                        "result":{"stage":"windows-bundle-download","ok":true,"skipped":false,"reason":null,"data":null}})"),
        json::parse(R"({"type":"stage","name":"windows-bundle-install","state":"skipped","durationMs":5,
                        "result":{"stage":"windows-bundle-install","ok":true,"skipped":true,"reason":"nothing to do","data":null}})"),
        json::parse(R"({"type":"stage","name":"desktop","state":"failed","durationMs":0,"error":"disk full"})"),
        json::parse(R"({"type":"failed","stage":"desktop","error":"disk full"})"),
        json::parse(R"({"type":"failed","error":"bootstrap cancelled by user"})"),
        json::parse(R"({"type":"complete","installRoot":"/home/me/.local/share/zarn/zarn-agent","marker":null})"),
    };
    for (auto const& event : events)
        ASSERT_TRUE(console.emit("bootstrap", event).ok());
    // A non-bootstrap event must also succeed yet write nothing, which the exact stream
    // comparisons below confirm.
    ASSERT_TRUE(console.emit("other", json::object()).ok());

    EXPECT_EQ(out.str(), "[1/2] windows-bundle-download: Downloading verified offline bundle ...\n"
                         "[1/2] windows-bundle-download: succeeded (1234 ms)\n"
                         "[2/2] windows-bundle-install: skipped (5 ms): nothing to do\n"
                         "desktop: failed (0 ms): disk full\n"
                         "Installation complete: /home/me/.local/share/zarn/zarn-agent\n");
    // Both failure events go to err and none to out. The second names no stage, so it has no " at
    // ..." part.
    EXPECT_EQ(err.str(), "Installation failed at desktop: disk full\n"
                         "Installation failed: bootstrap cancelled by user\n");
}

TEST(ConsoleShell, JsonFormatWritesEveryEventAsOneLine)
{
    std::ostringstream out;
    std::ostringstream err;
    ConsoleShell console(ConsoleFormat::Json, out, err);
    // The embedded newline stays escaped as \n inside the JSON, keeping one event per line.
    ASSERT_TRUE(console.emit("bootstrap", json::parse(R"({"type":"log","line":"a\nb","stream":"stderr"})")).ok());
    ASSERT_TRUE(console.emit("bootstrap", json::parse(R"({"type":"failed","error":"x"})")).ok());
    // A string that is not UTF-8 does not lose its event.
    ASSERT_TRUE(console.emit("bootstrap", json {{"type", "log"}, {"line", "bad \xff byte"}}).ok());
    // note writes to err even in JSON format, which leaves out holding events only.
    console.note("cancelling the install ...");

    EXPECT_EQ(out.str(), "{\"type\":\"log\",\"line\":\"a\\nb\",\"stream\":\"stderr\"}\n"
                         "{\"type\":\"failed\",\"error\":\"x\"}\n"
                         "{\"type\":\"log\",\"line\":\"bad \xEF\xBF\xBD byte\"}\n");
    EXPECT_EQ(err.str(), "cancelling the install ...\n");
}

TEST(ConsoleShell, RemembersTheLatestRefusalReason)
{
    std::ostringstream out;
    // Both streams share one buffer here, so the final check proves cancellation events printed
    // nothing anywhere.
    ConsoleShell console(ConsoleFormat::Readable, out, out);
    EXPECT_EQ(console.refusal_reason(), std::nullopt);
    (void)console.emit("bootstrap", json::parse(R"({"type":"cancellation","allowed":false,"reason":"busy"})"));
    EXPECT_EQ(console.refusal_reason(), "busy");
    (void)console.emit("bootstrap", json::parse(R"({"type":"cancellation","allowed":true})"));
    // An allowed cancellation clears the earlier reason.
    EXPECT_EQ(console.refusal_reason(), std::nullopt);
    EXPECT_EQ(out.str(), "");
    // run fails because there is no window; the empty config and setup are never used.
    EXPECT_FALSE(console.run({}, {}).ok());
}

} // namespace
} // namespace zarn::shell
