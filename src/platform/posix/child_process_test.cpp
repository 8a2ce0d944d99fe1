#include "platform/child_process.h"

#include "testing/await.h"
#include "testing/fixtures.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <unistd.h>

namespace zarn::platform {
namespace {

namespace asio = boost::asio;

struct Finished {
    std::string out;
    std::string err;
    std::optional<int> exit_code;
};

// Starts the child, reads both pipes to their ends and waits for it.
Result<Finished> run_child(ChildOptions const& options)
{
    return testing::run_here([&]() -> asio::awaitable<Result<Finished>> {
        auto started = ChildProcess::start(co_await asio::this_coro::executor, options);
        if (!started)
            co_return started.error();
        ChildProcess child = std::move(started).value();
        Finished finished;
        auto read_all = [](asio::readable_pipe& pipe, std::string& text) -> asio::awaitable<void> {
            auto [ec, count] = co_await asio::async_read(pipe, asio::dynamic_buffer(text),
                                                         asio::as_tuple(asio::use_awaitable));
            (void)ec;
            (void)count;
        };
        co_await read_all(child.stdout_pipe(), finished.out);
        co_await read_all(child.stderr_pipe(), finished.err);
        auto waited = co_await child.wait();
        if (!waited)
            co_return waited.error();
        finished.exit_code = waited.value();
        co_return finished;
    }());
}

TEST(ChildProcess, StartsInItsOwnSessionAndFolderWithNothingOfTheHostButItsEnvironment)
{
    testing::TempFolder folder;
    ChildOptions options;
    options.program = "/bin/sh";
    // Its session id, folder, what standard input holds, its open descriptors, one variable
    // set for it and one of the host's.
    options.args = {"-c", "cut -d' ' -f6 /proc/$$/stat; echo $$; pwd; cat; ls /proc/$$/fd | tr '\\n' ' '; echo;"
                          " echo \"$ZARN_CHILD_TEST $HOME\"; echo oops >&2; exit 3"};
    options.working_directory = folder.path();
    options.set_environment = {{"ZARN_CHILD_TEST", "set"}};

    auto finished = run_child(options);
    ASSERT_TRUE(finished) << finished.error().alternate();
    auto lines = testing::split_lines(finished.value().out);
    ASSERT_EQ(lines.size(), 5u) << finished.value().out;
    EXPECT_EQ(lines[0], lines[1]) << "the child leads a session of its own";
    EXPECT_EQ(lines[2], folder.path().string());
    EXPECT_EQ(lines[3], "0 1 2 ") << "standard input is empty and no descriptor of the host is inherited";
    EXPECT_EQ(lines[4], std::string("set ") + std::getenv("HOME"));
    EXPECT_EQ(finished.value().err, "oops\n");
    EXPECT_EQ(finished.value().exit_code, 3);
}

TEST(ChildProcess, AProgramThatCannotStartIsTheSystemsMessage)
{
    ChildOptions options;
    options.program = "/nonexistent/zarn-child";
    auto finished = run_child(options);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().alternate(), "No such file or directory");
}

// A forked child of a threaded process that allocates before exec hangs for good when another
// thread held the allocator's lock at the fork. That showed as a rare hang in a full test run;
// this cannot make it certain, but it puts many starts where it happened: threads allocating
// all the time. Every child must still start and end.
TEST(ChildProcess, StartsWhileOtherThreadsAllocate)
{
    std::atomic<bool> stop {false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i) {
        busy.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
                auto bytes = std::make_unique<std::string>(4096, 'x');
                asm volatile("" : : "r"(bytes.get()) : "memory");
            }
        });
    }
    ChildOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "echo started"};
    for (int round = 0; round < 150; ++round) {
        auto finished = run_child(options);
        ASSERT_TRUE(finished) << "round " << round << ": " << finished.error().alternate();
        ASSERT_EQ(finished.value().out, "started\n") << "round " << round;
    }
    stop = true;
    for (auto& thread : busy)
        thread.join();
}

} // namespace
} // namespace zarn::platform
