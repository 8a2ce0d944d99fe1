#include "log/writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace zarn::log {
namespace {

// A sink that holds its first write until released: a disk that has stopped answering.
class BlockedSink final : public Sink {
public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        bool writing = false;
        std::vector<std::string> lines;
    };
    explicit BlockedSink(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    void write(std::string_view line) override
    {
        std::unique_lock lock(m_shared->mutex);
        m_shared->writing = true;
        m_shared->changed.notify_all();
        m_shared->changed.wait(lock, [&] { return m_shared->released; });
        m_shared->lines.emplace_back(line);
    }

private:
    std::shared_ptr<Shared> m_shared;
};

TEST(LogWriter, FullQueueDropsNewLinesWithoutBlockingTheCaller)
{
    for (std::size_t const capacity : {std::size_t {3}, kQueueCapacity}) {
        auto shared = std::make_shared<BlockedSink::Shared>();
        Writer writer(std::make_unique<BlockedSink>(shared), capacity);

        // Wait until the writer thread is stuck inside the sink with the first line in hand.
        ASSERT_TRUE(writer.push("line 0\n"));
        {
            std::unique_lock lock(shared->mutex);
            shared->changed.wait(lock, [&] { return shared->writing; });
        }
        std::size_t accepted = 1;
        for (std::size_t i = 1; i < capacity + 10; ++i)
            accepted += writer.push("line " + std::to_string(i) + "\n") ? 1 : 0;
        EXPECT_EQ(accepted, capacity) << "capacity " << capacity;
        EXPECT_EQ(writer.dropped(), 10u);
        EXPECT_FALSE(writer.wait_idle(std::chrono::milliseconds(0)));

        {
            std::lock_guard lock(shared->mutex);
            shared->released = true;
        }
        shared->changed.notify_all();
        ASSERT_TRUE(writer.wait_idle(std::chrono::seconds(60)));
        // The accepted lines reach the sink, in queue order; the dropped ones never do.
        std::lock_guard lock(shared->mutex);
        ASSERT_EQ(shared->lines.size(), capacity);
        for (std::size_t i = 0; i < capacity; ++i)
            ASSERT_EQ(shared->lines[i], "line " + std::to_string(i) + "\n");
        // Once drained, there is room again.
        EXPECT_TRUE(writer.push("again\n"));
    }
}

TEST(LogWriter, StopWritesWhatIsQueuedAndRefusesLaterLines)
{
    auto shared = std::make_shared<BlockedSink::Shared>();
    shared->released = true;
    Writer writer(std::make_unique<BlockedSink>(shared));
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(writer.push(std::to_string(i)));
    writer.stop();
    EXPECT_EQ(shared->lines.size(), 100u);
    EXPECT_FALSE(writer.push("late"));
}

} // namespace
} // namespace zarn::log
