#pragma once

// The diagnostic log: one plain-text file per Zarn home folder (logs/bootstrap-installer.log),
// appended to by every run. Any thread may write a record; a record below the filter is
// dropped before it is formatted, a passing one is formatted on the caller's thread and
// handed to a bounded queue that one writer thread empties into the file. The caller never
// waits for the disk: when the queue is full the line is dropped.
//
// Until set_up() has run, and for good when the log folder could not be created, every
// record is discarded. Line format (one record per line, LF):
//
//   2026-01-01T12:00:00.000042Z  INFO zarn_bootstrap_lib::paths: copied installer to ZARN_HOME src="/a" dest="/b"
//
// Targets keep the host's module names ("zarn_bootstrap_lib::bootstrap") whatever the C++
// namespaces are, and "bootstrap.log" for script lines that also went to the window.

#include "util/error.h"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace zarn::log {

// Most to least severe.
enum class Level { Error, Warn, Info, Debug, Trace };

// A value written as is: enumeration names ("Install") and error debug forms.
struct Raw {
    std::string_view text;
};

// A field's value, written in its debug form: text and paths in double quotes with
// backslashes, quotes and control characters escaped; integers and booleans plainly; Raw as
// is. A FieldValue refers to the caller's data and does not own it: build fields inside the
// write() call, where every temporary outlives the record.
class FieldValue {
public:
    FieldValue(std::string_view text) : m_value(text) {}
    FieldValue(std::string const& text) : m_value(std::string_view(text)) {}
    FieldValue(char const* text) : m_value(std::string_view(text)) {}
    FieldValue(std::filesystem::path const& path) : m_value(&path) {}
    FieldValue(bool value) : m_value(value) {}
    FieldValue(Raw raw) : m_value(raw) {}
    // An error in its debug form: Error { message: "...", causes: ["...", ...] }.
    FieldValue(Error const& error) : m_value(&error) {}
    template<std::signed_integral T>
        requires(!std::same_as<T, char>)
    FieldValue(T value) : m_value(static_cast<std::int64_t>(value))
    {
    }
    template<std::unsigned_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    FieldValue(T value) : m_value(static_cast<std::uint64_t>(value))
    {
    }

    // Appends the debug form to out.
    void append_to(std::string& out) const;

private:
    std::variant<std::string_view, std::filesystem::path const*, bool, Raw, Error const*, std::int64_t,
                 std::uint64_t>
        m_value;
};

struct Field {
    std::string_view name;
    FieldValue value;
};

// Whether a record of this level and target would pass the filter. Cheap; lets a caller skip
// building expensive field values.
bool enabled(Level level, std::string_view target);

// Writes one record: filtered, formatted here, queued for the writer thread. Never blocks on
// the disk; a record that finds the queue full is lost.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Start-up step 1: resolves the home folder, creates its log folder, opens the log file for
// appending, starts the writer and reads ZARN_BOOTSTRAP_LOG once. A folder that cannot be
// created (or a file that cannot be opened) is reported on standard error and leaves the
// process without a log. Calling it again replaces the earlier log after draining it.
void set_up();

// Waits up to timeout for every queued line to reach the file; true when the queue drained.
// Used when the process ends, so that the last records are not lost to an early exit.
bool flush(std::chrono::milliseconds timeout);

} // namespace zarn::log
