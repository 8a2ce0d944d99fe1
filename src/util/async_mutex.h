#pragma once

// AsyncMutex is a lock with a single holder that a coroutine awaits instead of blocking its
// thread, so a task may hold it across its own awaits (the run record is held for a whole
// start-up of a run). Waiters are served in arrival order. It is a concurrent channel with
// room for one message: taking the lock sends into it, releasing receives from it.
//
// Any thread may lock and release. The mutex must outlive every lock taken from it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <utility>

namespace zarn {

class AsyncMutex {
public:
    // Releases the lock when destroyed (or on release()).
    class Lock {
    public:
        Lock() = default;
        Lock(Lock&& other) noexcept : m_mutex(std::exchange(other.m_mutex, nullptr)) {}
        Lock& operator=(Lock&& other) noexcept
        {
            if (this != &other) {
                release();
                m_mutex = std::exchange(other.m_mutex, nullptr);
            }
            return *this;
        }
        ~Lock() { release(); }

        bool owns_lock() const { return m_mutex != nullptr; }
        void release()
        {
            if (auto* mutex = std::exchange(m_mutex, nullptr))
                mutex->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Lock(AsyncMutex* mutex) : m_mutex(mutex) {}
        AsyncMutex* m_mutex = nullptr;
    };

    explicit AsyncMutex(boost::asio::any_io_executor executor);

    // Waits for the lock. Throws boost::system::system_error when the wait is cancelled.
    boost::asio::awaitable<Lock> lock();

    // The lock when it is free now; an empty Lock otherwise.
    Lock try_lock();

private:
    void unlock();

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> m_channel;
};

} // namespace zarn
