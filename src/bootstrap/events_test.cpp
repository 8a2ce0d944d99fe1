/*
 * Pins down the wire form and the sending path of the progress event. A parameterised suite
 * serializes every variant of BootstrapEvent and compares the exact compact text, so both key
 * order and left-out keys are checked. Table-driven cases then call emit_bootstrap_event with a
 * fresh RecordingShell and MemoryLog each, expecting one "bootstrap" payload equal to to_json plus
 * at most one diagnostic record. Further tests cover a shell that refuses sends, a payload that
 * cannot become JSON text, host_log_line, and LogLineSender reusing its payloads across lines of
 * different lengths and streams.
 */
#include "bootstrap/events.h"

#include "testing/memory_log.h"
#include "testing/recording_shell.h"

#include <gtest/gtest.h>

namespace zarn::bootstrap {
namespace {

using testing::MemoryLog;
using testing::RecordingShell;

// The data keys come "z" before "a", so the expected text shows that a frame's data is passed
// through in its own order rather than sorted.
StageResultPayload path_frame()
{
    return StageResultPayload{"path", false, false, "PATH is locked", nlohmann::ordered_json::parse(R"({"z":1,"a":2})")};
}

// One row of the suite: a label, the event, and the exact compact JSON text it must serialize to.
struct SerializeCase {
    char const* what;
    BootstrapEvent event;
    char const* json;
};

// Lets gtest name a failing parameter by its label instead of printing the whole struct.
void PrintTo(SerializeCase const& c, std::ostream* out) { *out << c.what; }

class Serialize : public ::testing::TestWithParam<SerializeCase> {};

// The comparison is of text, not of JSON values, so a reordered or extra key fails it.
TEST_P(Serialize, writes_keys_in_wire_order_and_leaves_out_absent_ones)
{
    EXPECT_EQ(serialize(GetParam().event), GetParam().json) << GetParam().what;
}

// The rows pair present with absent values: a missing protocol version is written as null while
// other absent optionals drop their keys; durationMs 0 is still written; a frame without reason or
// data keeps both as null inside result; non-ASCII text is written as it is; quotes, tabs and
// backslashes are escaped (the C++ "C:\\zarn" is one backslash, the JSON holds two).
INSTANTIATE_TEST_SUITE_P(
    Events, Serialize,
    ::testing::Values(
        SerializeCase{"manifest with version",
                      ManifestEvent{{StageInfo{"path", "Adding Zarn to PATH", "finalize", false}}, 1},
                      R"({"type":"manifest","stages":[{"name":"path","title":"Adding Zarn to PATH","category":"finalize","needs_user_input":false}],"protocolVersion":1})"},
        SerializeCase{"manifest without version", ManifestEvent{{}, std::nullopt},
                      R"({"type":"manifest","stages":[],"protocolVersion":null})"},
        SerializeCase{"running stage", StageEvent{"path", StageState::Running, {}, {}, {}},
                      R"({"type":"stage","name":"path","state":"running"})"},
        SerializeCase{"failed stage with a frame", StageEvent{"path", StageState::Failed, 1520, path_frame(), "PATH is locked"},
                      R"({"type":"stage","name":"path","state":"failed","durationMs":1520,"result":{"stage":"path","ok":false,"skipped":false,"reason":"PATH is locked","data":{"z":1,"a":2}},"error":"PATH is locked"})"},
        SerializeCase{"succeeded stage, frame without reason or data",
                      StageEvent{"path", StageState::Succeeded, 0, StageResultPayload{"path", true, false, {}, nullptr}, {}},
                      R"({"type":"stage","name":"path","state":"succeeded","durationMs":0,"result":{"stage":"path","ok":true,"skipped":false,"reason":null,"data":null}})"},
        SerializeCase{"skipped by the host", StageEvent{"desktop", StageState::Skipped, 0, {}, "skipped by include_desktop=false"},
                      R"({"type":"stage","name":"desktop","state":"skipped","durationMs":0,"error":"skipped by include_desktop=false"})"},
        SerializeCase{"cancellation allowed", CancellationEvent{true, {}}, R"({"type":"cancellation","allowed":true})"},
        SerializeCase{"cancellation refused with reason",
                      CancellationEvent{false, "正在校验并原子替换运行环境，为避免安装损坏，此步骤暂不可取消"},
                      R"({"type":"cancellation","allowed":false,"reason":"正在校验并原子替换运行环境，为避免安装损坏，此步骤暂不可取消"})"},
        SerializeCase{"stage log line", LogEvent{"windows-bundle-download", "Downloading 10%", LogStream::Stdout},
                      R"({"type":"log","stage":"windows-bundle-download","line":"Downloading 10%","stream":"stdout"})"},
        SerializeCase{"host log line", LogEvent{{}, "[bootstrap] script x via bundled", LogStream::Stdout},
                      R"({"type":"log","line":"[bootstrap] script x via bundled","stream":"stdout"})"},
        SerializeCase{"stderr line with quotes", LogEvent{"__manifest__", "say \"hi\"\t", LogStream::Stderr},
                      R"({"type":"log","stage":"__manifest__","line":"say \"hi\"\t","stream":"stderr"})"},
        SerializeCase{"install complete",
                      CompleteEvent{"/home/u/.zarn/zarn-agent",
                                    nlohmann::ordered_json{{"runtimeManifestUrl", "https://localhost/m.json"}}},
                      R"({"type":"complete","installRoot":"/home/u/.zarn/zarn-agent","marker":{"runtimeManifestUrl":"https://localhost/m.json"}})"},
        SerializeCase{"update complete", CompleteEvent{"C:\\zarn", nullptr},
                      R"({"type":"complete","installRoot":"C:\\zarn","marker":null})"},
        SerializeCase{"failed in a stage", FailedEvent{"path", "cancelled by user"},
                      R"({"type":"failed","stage":"path","error":"cancelled by user"})"},
        SerializeCase{"failed outside stages", FailedEvent{{}, "bootstrap cancelled by user"},
                      R"({"type":"failed","error":"bootstrap cancelled by user"})"}));

// Each case gets its own log and shell, so no record or payload carries over from the previous
// case.
TEST(EmitBootstrapEvent, writes_each_kinds_record_then_sends_the_payload)
{
    struct Case {
        BootstrapEvent event;
        // Only the log event writes no record; its record belongs to the caller.
        char const* record; // nullptr: the event writes none
    };
    // The records render optionals as None or Some(...), quote strings, show the state as Running
    // or Failed rather than its wire text, and use ERROR only for the failed event.
    Case const cases[] = {
        {ManifestEvent{{StageInfo{"a", "t", "c", false}, StageInfo{"b", "t", "c", false}}, 1},
         R"( INFO zarn_bootstrap_lib::bootstrap: manifest received stage_count=2 names=["a", "b"])"},
        {StageEvent{"path", StageState::Running, {}, {}, {}},
         R"( INFO zarn_bootstrap_lib::bootstrap: stage transition stage="path" state=Running duration_ms=None error=None)"},
        {StageEvent{"path", StageState::Failed, 42, {}, "cancelled by user"},
         R"( INFO zarn_bootstrap_lib::bootstrap: stage transition stage="path" state=Failed duration_ms=Some(42) error=Some("cancelled by user"))"},
        {CancellationEvent{false, "不能取消"},
         R"( INFO zarn_bootstrap_lib::bootstrap: cancellation policy changed allowed=false reason=Some("不能取消"))"},
        {CancellationEvent{true, {}},
         R"( INFO zarn_bootstrap_lib::bootstrap: cancellation policy changed allowed=true reason=None)"},
        {LogEvent{"path", "hello", LogStream::Stdout}, nullptr},
        {CompleteEvent{"/h/zarn-agent", nullptr},
         R"( INFO zarn_bootstrap_lib::bootstrap: bootstrap complete install_root="/h/zarn-agent")"},
        {FailedEvent{{}, "bootstrap cancelled by user"},
         R"(ERROR zarn_bootstrap_lib::bootstrap: bootstrap FAILED stage=None error="bootstrap cancelled by user")"},
        {FailedEvent{"path", "boom"},
         R"(ERROR zarn_bootstrap_lib::bootstrap: bootstrap FAILED stage=Some("path") error="boom")"},
    };
    for (auto const& c : cases) {
        MemoryLog log;
        RecordingShell shell;
        emit_bootstrap_event(shell, c.event);
        auto emitted = shell.emitted();
        ASSERT_EQ(emitted.size(), 1u);
        EXPECT_EQ(emitted[0].event, "bootstrap");
        // Compared against to_json of the same event, so this test checks delivery; the wire text
        // itself is the Serialize suite's job.
        EXPECT_EQ(emitted[0].payload, nlohmann::ordered_json(to_json(c.event)));
        auto lines = log.lines();
        if (c.record == nullptr) {
            // gtest streams the message only when the check fails, so front() is reached only when
            // a record exists.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.record;
            EXPECT_EQ(lines[0], c.record);
        }
    }
}

// The shell refuses every send, yet both calls return normally and each refusal adds its own
// warning.
TEST(EmitBootstrapEvent, logs_a_refused_send_and_returns_normally)
{
    MemoryLog log;
    RecordingShell shell;
    shell.refuse_emits(true);
    emit_bootstrap_event(shell, CancellationEvent{true, {}});
    host_log_line(shell, "[bootstrap] hello");
    auto lines = log.lines();
    // Record order: the cancellation record, its send warning, the host line's send warning, then
    // the host line's INFO record, which is written even though its send failed.
    ASSERT_EQ(lines.size(), 4u);
    // The warning carries the shell's refusal error as e=.
    EXPECT_EQ(lines[1], R"( WARN zarn_bootstrap_lib::bootstrap: failed to emit bootstrap event e=Error { message: "event queue closed", causes: [] })");
    EXPECT_EQ(lines[2], lines[1]);
    EXPECT_EQ(lines[3], R"( INFO bootstrap.log: [bootstrap] hello)");
}

// Two records are expected: the failed event's ERROR record, then the warning for the dropped
// send.
TEST(EmitBootstrapEvent, logs_a_payload_that_cannot_be_serialised)
{
    // A string that is not UTF-8 cannot become JSON text; the send is dropped with a warning.
    MemoryLog log;
    RecordingShell shell;
    emit_bootstrap_event(shell, FailedEvent{{}, "bad \xff byte"});
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the prefix is checked, since the error text after e= comes from the JSON library.
    EXPECT_NE(lines[1].find("WARN zarn_bootstrap_lib::bootstrap: failed to emit bootstrap event e="), std::string::npos)
        << lines[1];
}

TEST(HostLogLine, sends_a_stageless_stdout_line_and_records_it)
{
    MemoryLog log;
    RecordingShell shell;
    host_log_line(shell, "[bootstrap] using bundled install.ps1 at /h/bootstrap-cache/install-bundled-v1.ps1");
    auto payloads = shell.payloads();
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].dump(),
              R"({"type":"log","line":"[bootstrap] using bundled install.ps1 at /h/bootstrap-cache/install-bundled-v1.ps1","stream":"stdout"})");
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               " INFO bootstrap.log: [bootstrap] using bundled install.ps1 at /h/bootstrap-cache/install-bundled-v1.ps1"});
}

} // namespace
} // namespace zarn::bootstrap

namespace zarn::bootstrap {
namespace {

// A long line followed by a shorter one checks that the reused payload's text is replaced whole,
// with no tail left over; the stderr line in between checks that each stream keeps its own payload
// with its own stream value.
TEST(LogLineSender, sends_every_line_whole_with_the_calls_label)
{
    testing::RecordingShell shell;
    LogLineSender sender(shell, "path");
    sender.send("a much longer first line than the next one", LogStream::Stdout);
    sender.send("err", LogStream::Stderr);
    sender.send("b", LogStream::Stdout);
    std::vector<std::string> sent;
    for (auto const& payload : shell.payloads())
        sent.push_back(payload.dump());
    EXPECT_EQ(sent, (std::vector<std::string>{
                        R"({"type":"log","stage":"path","line":"a much longer first line than the next one","stream":"stdout"})",
                        R"({"type":"log","stage":"path","line":"err","stream":"stderr"})",
                        R"({"type":"log","stage":"path","line":"b","stream":"stdout"})"}));

    // Same shell, so back() is the newest payload; without a label the stage key is left out.
    LogLineSender unlabelled(shell, std::nullopt);
    unlabelled.send("x", LogStream::Stdout);
    EXPECT_EQ(shell.payloads().back().dump(), R"({"type":"log","line":"x","stream":"stdout"})");
}

} // namespace
} // namespace zarn::bootstrap
