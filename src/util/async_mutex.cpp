#include "util/async_mutex.h"

#include <boost/asio/use_awaitable.hpp>

namespace zarn {

AsyncMutex::AsyncMutex(boost::asio::any_io_executor executor) : m_channel(std::move(executor), 1) {}

boost::asio::awaitable<AsyncMutex::Lock> AsyncMutex::lock()
{
    // The one buffer slot is the lock: a send completes once the slot is free.
    co_await m_channel.async_send(boost::system::error_code {}, boost::asio::use_awaitable);
    co_return Lock(this);
}

AsyncMutex::Lock AsyncMutex::try_lock()
{
    if (m_channel.try_send(boost::system::error_code {}))
        return Lock(this);
    return Lock();
}

void AsyncMutex::unlock()
{
    // Emptying the slot lets the longest-waiting sender's message in: it now holds the lock.
    m_channel.try_receive([](boost::system::error_code) {});
}

} // namespace zarn
