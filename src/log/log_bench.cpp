// Records per second on the caller's thread, with the log's sink fast (discarding), slowed
// to a crawl, or stalled outright. The caller's rate must not follow the sink's: a record is
// filtered, formatted and queued, and a full queue drops it rather than wait.

#include "log/logger.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

using namespace zarn;

enum class SinkSpeed { Discard, Throttled, Stalled };

// Discards, sleeps 50 µs per line (a disk managing 20,000 lines/s), or blocks until the
// benchmark ends. Let go at teardown so the queued lines drain quickly.
class BenchSink final : public log::Sink {
public:
    BenchSink(SinkSpeed speed, std::shared_ptr<std::atomic<bool>> released)
        : m_speed(speed), m_released(std::move(released))
    {
    }
    void write(std::string_view line) override
    {
        benchmark::DoNotOptimize(line.data());
        if (m_speed == SinkSpeed::Throttled && !m_released->load())
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        while (m_speed == SinkSpeed::Stalled && !m_released->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    SinkSpeed m_speed;
    std::shared_ptr<std::atomic<bool>> m_released;
};

void run(benchmark::State& state, SinkSpeed speed, log::Level level)
{
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto logger = std::make_unique<log::Logger>(log::Filter(), std::make_unique<BenchSink>(speed, released));
    log::Writer& writer = logger->writer();
    log::install(std::move(logger));

    std::string const line = "Downloading runtime bundle: 48.2 MiB of 96.0 MiB (50%)";
    for (auto _ : state) {
        log::write(level, "bootstrap.log", line, {{"stage", "windows-bundle-download"}});
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["dropped"] = static_cast<double>(writer.dropped());

    released->store(true);
    log::install(nullptr);
}

void BM_LogRecord_DiscardingSink(benchmark::State& state) { run(state, SinkSpeed::Discard, log::Level::Info); }
void BM_LogRecord_ThrottledSink(benchmark::State& state) { run(state, SinkSpeed::Throttled, log::Level::Info); }
void BM_LogRecord_StalledSink(benchmark::State& state) { run(state, SinkSpeed::Stalled, log::Level::Info); }
void BM_LogRecord_BelowFilter(benchmark::State& state) { run(state, SinkSpeed::Stalled, log::Level::Debug); }

BENCHMARK(BM_LogRecord_DiscardingSink)->UseRealTime();
BENCHMARK(BM_LogRecord_ThrottledSink)->UseRealTime();
BENCHMARK(BM_LogRecord_StalledSink)->UseRealTime();
BENCHMARK(BM_LogRecord_BelowFilter)->UseRealTime();

} // namespace
