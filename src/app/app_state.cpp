/*
 * Waits for the slot's mutex, then returns an Access that holds the lock until destroyed.
 */
#include "app/app_state.h"

namespace zarn::app {

boost::asio::awaitable<RunRecordSlot::Access> RunRecordSlot::lock()
{
    auto lock = co_await m_mutex.lock();
    co_return Access(std::move(lock), &m_record);
}

} // namespace zarn::app
