#pragma once

// The text of one log line, kept apart from the queue and the file so that the exact bytes
// can be checked: the UTC time (RFC 3339, six fractional digits, Z), the level right-aligned
// in five columns, the target and a colon, the message, then each field as name=value, all
// separated by single spaces and ended by a line feed.

#include "log/log.h"

#include <chrono>
#include <string>
#include <string_view>

namespace zarn::log {

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields);

// "2026-01-01T12:00:00.000042Z"
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time);

// The text in double quotes; backslash, quote and control characters escaped (\\ \" \n \r
// \t \0, others as \u{1b}); invalid UTF-8 becomes U+FFFD.
void append_quoted(std::string& out, std::string_view text);

} // namespace zarn::log
