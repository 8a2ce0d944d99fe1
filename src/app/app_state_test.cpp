/*
 * Checks that the run-record slot's lock has one holder at a time. On one io_context, a holder
 * keeps the lock across a timer wait. On a two-thread pool, 200 tasks each read, yield and write a
 * counter under the lock and still count to exactly 200.
 */
#include "app/app_state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>

namespace zarn::app {
namespace {

namespace asio = boost::asio;

TEST(RunRecordSlot, HolderKeepsTheLockAcrossItsAwaits)
{
    asio::io_context io;
    AppState state(RunMode::Update, io.get_executor());
    std::vector<std::string> order;

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto slot = co_await state.run_record.lock();
            order.push_back("first holds");
            slot.record().emplace().running = true;
            // The 20 ms wait suspends the holder. The second task gets to run meanwhile but stays
            // parked on the lock, so it sees the record only after the first task releases it.
            asio::steady_timer timer(io, std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::use_awaitable);
            order.push_back("first releases");
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto slot = co_await state.run_record.lock();
            order.push_back(slot.record() && slot.record()->running ? "second sees the run" : "second sees nothing");
        },
        asio::detached);
    io.run();

    EXPECT_EQ(order, (std::vector<std::string> {"first holds", "first releases", "second sees the run"}));
    EXPECT_EQ(state.mode, RunMode::Update);
}

TEST(RunRecordSlot, OneHolderAtATimeAcrossWorkerThreads)
{
    asio::thread_pool pool(2);
    AppState state(RunMode::Install, pool.get_executor());
    int counter = 0; // guarded by the slot's lock only
    constexpr int kTasks = 200;
    std::promise<void> done;
    std::atomic<int> finished {0};

    for (int i = 0; i < kTasks; ++i) {
        asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
                auto slot = co_await state.run_record.lock();
                // Read, yield to the pool, then write: without one holder at a time, another task
                // could read the same value during the yield, an increment would be lost, and
                // counter would end below 200.
                int const seen = counter;
                // Give the other thread every chance to get in between.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                counter = seen + 1;
            },
            [&](std::exception_ptr) {
                if (++finished == kTasks)
                    done.set_value();
            });
    }
    done.get_future().wait();
    // Joining the pool before the check means no worker is still touching counter.
    pool.join();
    EXPECT_EQ(counter, kTasks);
}

} // namespace
} // namespace zarn::app
