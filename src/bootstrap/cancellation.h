#pragma once

// CancellationSignal is a run's broadcast "cancel now": once requested it stays requested,
// and every waiter wakes, whichever thread or executor it waits on. The cancel command sets
// it (under the run's cancellation lock); the PowerShell runner of a cancellable call waits
// on it next to the script's output and kills the script when it fires. A waiter that loses
// interest (its wait is cancelled, as the losing side of an awaitable `||` is) leaves
// without consuming anything, so the signal can be waited on again and by many at once.
//
// Shared through std::shared_ptr by the run record, the run's task and the commands; it
// holds no lock while waking waiters and needs none from them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace zarn::bootstrap {

class CancellationSignal {
public:
    // Marks the signal requested and wakes every waiter. Later calls change nothing.
    void request();

    bool requested() const { return m_requested.load(std::memory_order_acquire); }

    // Completes once the signal is requested, at once when it already is. A wait that is
    // itself cancelled ends with boost::system::system_error (operation_aborted).
    boost::asio::awaitable<void> wait();

private:
    using Waiter = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    std::mutex m_mutex;
    std::atomic<bool> m_requested{false};
    std::vector<std::shared_ptr<Waiter>> m_waiters; // guarded by m_mutex
};

} // namespace zarn::bootstrap
