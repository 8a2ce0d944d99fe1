#pragma once

// Logger is one installed log: a filter and the writer thread in front of its sink. The
// functions of log.h write to the process's current Logger; set_up() builds one for the
// home folder's log file and installs it, tests and benchmarks install their own (with a
// sink of their choosing) through install().
//
// An installed Logger is never destroyed: records may be in flight on any thread when it is
// replaced, and the process ends without tearing the log down. Replacing one stops its
// writer after the queued lines are written.

#include "log/filter.h"
#include "log/log.h"
#include "log/writer.h"

#include <memory>

namespace zarn::log {

class Logger {
public:
    Logger(Filter filter, std::unique_ptr<Sink> sink, std::size_t capacity = kQueueCapacity)
        : m_filter(std::move(filter)), m_writer(std::move(sink), capacity)
    {
    }

    bool enabled(Level level, std::string_view target) const { return m_filter.enabled(level, target); }
    void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);
    Writer& writer() { return m_writer; }

private:
    Filter m_filter;
    Writer m_writer;
};

// Makes logger the process's log (nullptr: discard every record from now on).
void install(std::unique_ptr<Logger> logger);

} // namespace zarn::log
