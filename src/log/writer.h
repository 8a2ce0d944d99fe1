#pragma once

// Writer owns the log's one writer thread and the bounded queue in front of it. Callers push
// finished lines; the thread takes whatever is queued, writes it to the sink in queue order
// and flushes. A push only takes a short lock that the writer never holds while writing, so
// a slow or stuck sink never blocks a caller: once `capacity` lines are waiting (queued or
// being written), further lines are dropped and counted.
//
// The sink is an interface so that tests and benchmarks can stand in a throttled or blocked
// one; production uses FileSink.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"

namespace zarn::log {

// At most this many lines wait for the disk.
inline constexpr std::size_t kQueueCapacity = 128'000;

// How long the writer lets lines gather after the first one arrives, before writing them in
// one go: the longest a line waits for the file when the disk is idle.
inline constexpr std::chrono::milliseconds kGatherTime {2};

class Sink {
public:
    virtual ~Sink() = default;
    // A failed write loses the line; the writer goes on with the next one.
    virtual void write(std::string_view line) = 0;
    virtual void flush() {}
};

// The log file, opened for appending (created when missing, never truncated).
class FileSink final : public Sink {
public:
    static Result<std::unique_ptr<FileSink>> open(std::filesystem::path const& file);
    void write(std::string_view line) override;
    void flush() override;

private:
    explicit FileSink(std::ofstream stream) : m_stream(std::move(stream)) {}
    std::ofstream m_stream;
};

class Writer {
public:
    explicit Writer(std::unique_ptr<Sink> sink, std::size_t capacity = kQueueCapacity);
    ~Writer(); // stop()

    Writer(Writer const&) = delete;
    Writer& operator=(Writer const&) = delete;

    // False when the line was dropped (queue full, or the writer stopped).
    bool push(std::string line);

    // Waits until every accepted line has been written, up to timeout; true when it was.
    bool wait_idle(std::chrono::milliseconds timeout);

    // Writes what is queued, then ends the thread. Later pushes are dropped.
    void stop();

    std::uint64_t dropped() const { return m_dropped.load(std::memory_order_relaxed); }

private:
    void run();

    std::unique_ptr<Sink> m_sink;
    std::size_t const m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_wake; // lines queued, or stopping
    std::condition_variable m_idle; // everything accepted has been written
    std::vector<std::string> m_queue;
    std::size_t m_waiting = 0; // accepted and not yet written, including the batch in hand
    bool m_stopping = false;
    std::atomic<std::uint64_t> m_dropped {0};
    std::thread m_thread; // last: starts once everything above exists
};

} // namespace zarn::log
