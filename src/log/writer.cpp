#include "log/writer.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zarn::log {

Result<std::unique_ptr<FileSink>> FileSink::open(std::filesystem::path const& file)
{
    errno = 0;
    std::ofstream stream(file, std::ios::binary | std::ios::app);
    if (!stream.is_open()) {
        int const error = errno != 0 ? errno : EIO;
        return Error(std::generic_category().message(error));
    }
    return std::unique_ptr<FileSink>(new FileSink(std::move(stream)));
}

void FileSink::write(std::string_view line)
{
    m_stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    if (!m_stream)
        m_stream.clear(); // this line is lost; the next one may get through (disk freed up)
}

void FileSink::flush()
{
    m_stream.flush();
    if (!m_stream)
        m_stream.clear();
}

Writer::Writer(std::unique_ptr<Sink> sink, std::size_t capacity)
    : m_sink(std::move(sink)), m_capacity(capacity), m_thread([this] { run(); })
{
}

Writer::~Writer() { stop(); }

bool Writer::push(std::string line)
{
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_waiting >= m_capacity) {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        wake = m_queue.empty();
        m_queue.push_back(std::move(line));
        ++m_waiting;
    }
    // The writer only sleeps on an empty queue, so only the first line needs to wake it.
    if (wake)
        m_wake.notify_one();
    return true;
}

bool Writer::wait_idle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, timeout, [this] { return m_waiting == 0; });
}

void Writer::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void Writer::run()
{
    std::vector<std::string> batch;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
        if (m_queue.empty())
            return; // stopping, and everything is written
        // A busy script prints lines faster than one wake-up and one flush each can follow, but
        // slower than the writer drains them, so without a pause every line would cost a thread
        // wake-up and a write of its own. Let the lines of a short moment gather first; callers
        // never wait for this, they only push.
        if (!m_stopping)
            m_wake.wait_for(lock, kGatherTime, [this] { return m_stopping; });
        batch.swap(m_queue);
        lock.unlock();
        for (auto const& line : batch)
            m_sink->write(line);
        m_sink->flush();
        std::size_t const written = batch.size();
        batch.clear();
        lock.lock();
        m_waiting -= written;
        if (m_waiting == 0)
            m_idle.notify_all();
    }
}

} // namespace zarn::log
