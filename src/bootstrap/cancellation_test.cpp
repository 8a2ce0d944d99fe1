/*
 * Checks CancellationSignal on a single io_context in three situations. First, three waiters
 * parked before a request from another thread all wake. Second, a wait started after the request
 * completes at once. Third, a wait cancelled as the losing side of `||` leaves nothing behind that
 * blocks a later wait.
 */
#include "bootstrap/cancellation.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zarn::bootstrap {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(CancellationSignal, wakes_every_waiter_when_requested_from_another_thread)
{
    asio::io_context io;
    CancellationSignal signal;
    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await signal.wait();
                ++woken;
            },
            asio::detached);
    }
    std::thread requester([&] {
        // The 50 ms delay lets all three coroutines park first, so the wake path is tested rather
        // than the early return.
        std::this_thread::sleep_for(50ms);
        signal.request();
        signal.request(); // a second request changes nothing
    });
    // Returns only after all three waits have completed; each parked wait keeps the context
    // running until the request arrives.
    io.run();
    requester.join();
    EXPECT_EQ(woken, 3);
    EXPECT_TRUE(signal.requested());
}

TEST(CancellationSignal, completes_at_once_once_requested)
{
    asio::io_context io;
    CancellationSignal signal;
    signal.request();
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await signal.wait();
            done = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(done);
}

TEST(CancellationSignal, a_wait_that_loses_a_race_can_be_waited_again)
{
    asio::io_context io;
    CancellationSignal signal;
    int rounds_lost = 0;
    bool woken = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                // Nothing requests the signal during these rounds, so the 1 ms timer wins each
                // time and the signal wait is cancelled.
                asio::steady_timer timer(io, 1ms);
                auto winner = co_await (timer.async_wait(asio::use_awaitable) || signal.wait());
                // Index 0 is the timer, the left operand of `||`.
                if (winner.index() == 0)
                    ++rounds_lost;
            }
            // After three abandoned waits, a request must still wake a fresh wait.
            signal.request();
            co_await signal.wait();
            woken = true;
        },
        asio::detached);
    io.run();
    EXPECT_EQ(rounds_lost, 3);
    EXPECT_TRUE(woken);
}

} // namespace
} // namespace zarn::bootstrap
