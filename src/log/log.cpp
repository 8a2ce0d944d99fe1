/*
 * Holds the process's current Logger behind an atomic pointer and sends the free functions of
 * log.h to it. set_up builds a Logger for the home folder's log file, and install swaps the
 * pointer. The old writer is stopped, which writes what it had queued, and the old Logger is kept
 * in a retired list, so a thread that loaded the old pointer still reaches a live object. enabled,
 * write and flush read the pointer with acquire ordering, and while it is null they discard
 * records or report success.
 */
#include "log/log.h"

#include "log/format.h"
#include "log/logger.h"
#include "paths/home.h"
#include "platform/environment.h"
#include "platform/path_text.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

namespace zarn::log {

namespace {

// Null until the first install and again after install(nullptr); readers treat null as "no log".
std::atomic<Logger*> g_current {nullptr};

// Builds the whole line first so it goes out in one fwrite, e.g. [zarn-setup] could not create log
// dir "/h/logs": Not a directory.
void report_to_stderr(std::string_view what, std::filesystem::path const& path, std::string_view reason)
{
    std::string text = "[zarn-setup] ";
    text.append(what);
    text.push_back(' ');
    append_quoted(text, platform::path_text(path));
    text.append(": ");
    text.append(reason);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace

void Logger::write(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields)
{
    // Filtering before format_line means a rejected record costs no clock read and no text
    // building.
    if (!m_filter.enabled(level, target))
        return;
    m_writer.push(format_line(std::chrono::system_clock::now(), level, target, message, fields));
}

void install(std::unique_ptr<Logger> logger)
{
    // Replaced loggers are kept (leaked on purpose) because another thread may still be
    // inside one of their write() calls; a stopped writer drops what it is handed.
    static std::mutex mutex;
    static auto* retired = new std::vector<Logger*>();
    std::lock_guard lock(mutex);
    // acq_rel pairs with the readers' acquire loads, so a thread that sees the new pointer also
    // sees a fully built Logger.
    Logger* previous = g_current.exchange(logger.release(), std::memory_order_acq_rel);
    if (previous != nullptr) {
        previous->writer().stop();
        retired->push_back(previous);
    }
}

bool enabled(Level level, std::string_view target)
{
    Logger* logger = g_current.load(std::memory_order_acquire);
    return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    if (Logger* logger = g_current.load(std::memory_order_acquire))
        logger->write(level, target, message, fields);
}

bool flush(std::chrono::milliseconds timeout)
{
    Logger* logger = g_current.load(std::memory_order_acquire);
    return logger == nullptr || logger->writer().wait_idle(timeout);
}

void set_up()
{
    auto const folder = paths::log_dir();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        // Installing null before returning drops any earlier log, so a failed repeat of set_up
        // leaves the process with none.
        install(nullptr);
        report_to_stderr("could not create log dir", folder, ec.message());
        return;
    }
    auto const file = paths::log_file();
    auto sink = FileSink::open(file);
    if (!sink) {
        install(nullptr);
        report_to_stderr("could not open log file", file, sink.error().alternate());
        return;
    }
    auto filter = Filter::from_environment(platform::env_text("ZARN_BOOTSTRAP_LOG"));
    install(std::make_unique<Logger>(std::move(filter), std::move(sink).value()));
}

} // namespace zarn::log
