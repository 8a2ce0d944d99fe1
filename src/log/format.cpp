/*
 * Builds one log line as text. format_line writes the timestamp, the padded level, the target and
 * the message, then each field through FieldValue::append_to. A visitor over the stored variant
 * renders the field values. Text, paths and error messages go through append_quoted, which
 * replaces invalid UTF-8 before escaping. Numbers go through std::to_chars, so the output does not
 * depend on the locale.
 */
#include "log/format.h"

#include "platform/path_text.h"
#include "util/utf8.h"

#include <array>
#include <charconv>

namespace zarn::log {

namespace {

// Left-pads with zeros up to width; width 1 means no padding. For example, 42 with width 6 gives
// "000042".
void append_digits(std::string& out, long long value, int width)
{
    std::array<char, 24> digits {};
    auto const [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    int const length = static_cast<int>(end - digits.data());
    for (int i = length; i < width; ++i)
        out.push_back('0');
    out.append(digits.data(), end);
}

// Each name is five characters wide, so the columns line up. The last return covers a value
// outside the named levels.
std::string_view level_column(Level level)
{
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return " WARN";
    case Level::Info:
        return " INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    }
    return "?????";
}

void append_escaped_valid(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\':
            out.append("\\\\");
            break;
        case '"':
            out.append("\\\"");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\0':
            out.append("\\0");
            break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                out.append("\\u{");
                if (byte >= 0x10)
                    out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0x0F]);
                out.push_back('}');
            } else {
                out.push_back(c);
            }
        }
    }
}

} // namespace

void append_quoted(std::string& out, std::string_view text)
{
    out.push_back('"');
    // Escaping expects valid UTF-8, so invalid text is replaced first and its replacement is
    // escaped.
    if (utf8::is_valid(text))
        append_escaped_valid(out, text);
    else
        append_escaped_valid(out, utf8::lossy(text));
    out.push_back('"');
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    auto const micros = time_point_cast<microseconds>(time);
    // floor rather than truncation keeps the time of day between 0 and 24 hours for times before
    // 1970 as well.
    auto const day = floor<days>(micros);
    year_month_day const date {day};
    // With a microsecond duration, subseconds() counts microseconds, which is why six digits are
    // written. For example, 42us gives ".000042".
    hh_mm_ss const clock {micros - day};
    append_digits(out, static_cast<int>(date.year()), 4);
    out.push_back('-');
    append_digits(out, static_cast<unsigned>(date.month()), 2);
    out.push_back('-');
    append_digits(out, static_cast<unsigned>(date.day()), 2);
    out.push_back('T');
    append_digits(out, clock.hours().count(), 2);
    out.push_back(':');
    append_digits(out, clock.minutes().count(), 2);
    out.push_back(':');
    append_digits(out, clock.seconds().count(), 2);
    out.push_back('.');
    append_digits(out, clock.subseconds().count(), 6);
    out.push_back('Z');
}

void FieldValue::append_to(std::string& out) const
{
    struct Visitor {
        std::string& out;
        void operator()(std::string_view text) const { append_quoted(out, text); }
        // Paths and errors are held by pointer, so the object must still exist when the FieldValue
        // is formatted.
        void operator()(std::filesystem::path const* path) const { append_quoted(out, platform::path_text(*path)); }
        void operator()(bool value) const { out.append(value ? "true" : "false"); }
        // Raw text is appended with no quotes and no escaping.
        void operator()(Raw raw) const { out.append(raw.text); }
        void operator()(std::int64_t value) const { append_digits(out, value, 1); }
        // Kept apart from append_digits, whose long long parameter cannot hold values above its
        // own maximum.
        void operator()(std::uint64_t value) const
        {
            std::array<char, 24> digits {};
            auto const [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
            out.append(digits.data(), end);
        }
        void operator()(Error const* error) const
        {
            out.append("Error { message: ");
            append_quoted(out, error->message());
            out.append(", causes: [");
            bool first = true;
            for (auto const& cause : error->causes()) {
                if (!first)
                    out.append(", ");
                first = false;
                append_quoted(out, cause);
            }
            out.append("] }");
        }
    };
    std::visit(Visitor {out}, m_value);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields)
{
    std::string line;
    // Only an estimate to cut reallocations; a longer line still grows as needed.
    line.reserve(64 + target.size() + message.size() + fields.size() * 24);
    append_timestamp(line, time);
    line.push_back(' ');
    line.append(level_column(level));
    line.push_back(' ');
    line.append(target);
    line.append(": ");
    // Script output lines arrive as the script wrote them; the file stays valid UTF-8.
    if (utf8::is_valid(message))
        line.append(message);
    else
        line.append(utf8::lossy(message));
    for (auto const& field : fields) {
        line.push_back(' ');
        line.append(field.name);
        line.push_back('=');
        field.value.append_to(line);
    }
    line.push_back('\n');
    return line;
}

} // namespace zarn::log
