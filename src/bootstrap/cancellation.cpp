#include "bootstrap/cancellation.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace zarn::bootstrap {

void CancellationSignal::request()
{
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(m_mutex);
        if (m_requested.exchange(true, std::memory_order_acq_rel))
            return;
        waiters.swap(m_waiters);
    }
    // Each waiter has room for one message, so this never blocks and never fails for a
    // waiter that is still there.
    for (auto const& waiter : waiters)
        waiter->try_send(boost::system::error_code());
}

boost::asio::awaitable<void> CancellationSignal::wait()
{
    auto executor = co_await boost::asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor, 1);
    {
        std::lock_guard lock(m_mutex);
        if (requested())
            co_return;
        m_waiters.push_back(waiter);
    }
    // Leave the list however the wait ends, so that a cancelled waiter is not kept alive.
    struct Leave {
        CancellationSignal& signal;
        std::shared_ptr<Waiter> const& waiter;
        ~Leave()
        {
            std::lock_guard lock(signal.m_mutex);
            std::erase(signal.m_waiters, waiter);
        }
    } leave{*this, waiter};
    co_await waiter->async_receive(boost::asio::use_awaitable);
}

} // namespace zarn::bootstrap
