/*
 * Checks the exact bytes that format_line and append_timestamp produce. kTime and its text kStamp
 * are shared by the tests, so each expected line starts with the same stamp. The tests cover the
 * five-column level, each form a field value can take, timestamp padding and leap days, and the
 * replacement of invalid UTF-8 in messages and fields.
 */
#include "log/format.h"

#include <gtest/gtest.h>

namespace zarn::log {
namespace {

using namespace std::chrono;

// Microsecond precision lets a case set the fraction exactly.
sys_time<microseconds> at(year_month_day date, hours h, minutes m, seconds s, microseconds us)
{
    return sys_days {date} + h + m + s + us;
}

auto const kTime = at(2026y / 1 / 2, 3h, 4min, 5s, 42us);
constexpr std::string_view kStamp = "2026-01-02T03:04:05.000042Z";

TEST(LogFormat, WritesTimeLevelTargetMessageAndFields)
{
    EXPECT_EQ(format_line(kTime, Level::Info, "zarn_bootstrap_lib", "Zarn installer starting",
                          {{"mode", Raw {"Install"}}, {"force_setup", false}}),
              std::string(kStamp) + "  INFO zarn_bootstrap_lib: Zarn installer starting mode=Install force_setup=false\n");
}

TEST(LogFormat, RightAlignsEveryLevelInFiveColumns)
{
    struct Case {
        Level level;
        std::string_view column;
    };
    for (auto const& c : {Case {Level::Error, "ERROR"}, Case {Level::Warn, " WARN"}, Case {Level::Info, " INFO"},
                          Case {Level::Debug, "DEBUG"}, Case {Level::Trace, "TRACE"}}) {
        EXPECT_EQ(format_line(kTime, c.level, "t", "m", {}),
                  std::string(kStamp) + " " + std::string(c.column) + " t: m\n");
    }
}

TEST(LogFormat, WritesFieldValuesInTheirDebugForm)
{
    std::string const owned = "owned";
    struct Case {
        char const* name;
        std::string line;
        std::string expected;
    };
    // Each line is formatted while the array is built. The loop then compares it after the common
    // prefix, whose two spaces come from the " INFO" column.
    Case const cases[] = {
        {"path with backslashes doubled",
         format_line(kTime, Level::Info, "t", "m", {{"dest", std::filesystem::path(R"(C:\Users\Li Lei\zarn)")}}),
         R"(dest="C:\\Users\\Li Lei\\zarn")"},
        {"text with quotes", format_line(kTime, Level::Info, "t", "m", {{"err", R"(say "hi")"}}),
         R"(err="say \"hi\"")"},
        {"control characters", format_line(kTime, Level::Info, "t", "m", {{"line", "a\tb\r\nc\x1b\x7f"}}),
         R"(line="a\tb\r\nc\u{1b}\u{7f}")"},
        {"std::string and non-ASCII text",
         format_line(kTime, Level::Info, "t", "m", {{"a", owned}, {"b", std::string_view("安装")}}),
         "a=\"owned\" b=\"安装\""},
        {"invalid UTF-8 replaced", format_line(kTime, Level::Info, "t", "m", {{"x", "a\xff" "b"}}),
         "x=\"a\xEF\xBF\xBD" "b\""},
        {"integers and booleans",
         format_line(kTime, Level::Info, "t", "m",
                     {{"code", -2}, {"bytes", std::uint64_t {18446744073709551615u}}, {"ok", true}}),
         "code=-2 bytes=18446744073709551615 ok=true"},
        {"raw", format_line(kTime, Level::Info, "t", "m", {{"kind", Raw {"Ps1"}}}), "kind=Ps1"},
        {"error",
         format_line(kTime, Level::Info, "t", "m",
                     {{"err", Error("disk \"full\"").context("writing x")}}),
         R"(err=Error { message: "writing x", causes: ["disk \"full\""] })"},
    };
    for (auto const& c : cases) {
        std::string const prefix = std::string(kStamp) + "  INFO t: m ";
        EXPECT_EQ(c.line, prefix + c.expected + "\n") << c.name;
    }
}

TEST(LogFormat, TimestampKeepsSixFractionalDigits)
{
    struct Case {
        sys_time<microseconds> time;
        std::string_view text;
    };
    // The cases are the last microsecond of a year, an all-zero time of day that needs every field
    // padded, and a leap day.
    for (auto const& c : {Case {at(1999y / 12 / 31, 23h, 59min, 59s, 999999us), "1999-12-31T23:59:59.999999Z"},
                          Case {at(2026y / 2 / 28, 0h, 0min, 0s, 0us), "2026-02-28T00:00:00.000000Z"},
                          Case {at(2024y / 2 / 29, 12h, 30min, 1s, 100000us), "2024-02-29T12:30:01.100000Z"}}) {
        std::string out;
        // The cast converts to system_clock's own duration, which is the time point type that
        // append_timestamp takes.
        append_timestamp(out, time_point_cast<system_clock::duration>(c.time));
        EXPECT_EQ(out, c.text);
    }
}

TEST(LogFormat, MessageStaysOneLineOfValidUtf8)
{
    // \xC3 starts a two-byte sequence but is followed by a space, so it becomes U+FFFD, written as
    // EF BF BD.
    EXPECT_EQ(format_line(kTime, Level::Info, "bootstrap.log", "bad \xC3 byte", {}),
              std::string(kStamp) + "  INFO bootstrap.log: bad \xEF\xBF\xBD byte\n");
}

} // namespace
} // namespace zarn::log
