#pragma once

// Runs a coroutine to its end from a test's own thread and gives its result, for results
// that asio::use_future cannot carry (it needs a default-constructible value, and Result has
// none). With an io_context the call runs the context here; with a thread pool it waits for
// the pool to finish the work. An exception inside is rethrown here.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <future>
#include <optional>

namespace zarn::testing {

template<typename T, typename Executor>
T await_on(Executor executor, boost::asio::awaitable<T> work)
{
    std::promise<std::optional<T>> done;
    auto result = done.get_future();
    boost::asio::co_spawn(
        executor,
        [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<T>> {
            co_return std::optional<T>(co_await std::move(work));
        },
        [&done](std::exception_ptr failure, std::optional<T> value) {
            if (failure)
                done.set_exception(failure);
            else
                done.set_value(std::move(value));
        });
    return std::move(*result.get());
}

template<typename Executor>
void await_on(Executor executor, boost::asio::awaitable<void> work)
{
    std::promise<void> done;
    auto result = done.get_future();
    boost::asio::co_spawn(executor, std::move(work), [&done](std::exception_ptr failure) {
        if (failure)
            done.set_exception(failure);
        else
            done.set_value();
    });
    result.get();
}

// Runs the coroutine on a fresh io_context on this thread.
template<typename T>
T run_here(boost::asio::awaitable<T> work)
{
    boost::asio::io_context io;
    std::optional<T> value;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io,
        [&, work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
            value.emplace(co_await std::move(work));
        },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*value);
}

} // namespace zarn::testing
