#pragma once

// AppState is the host's one shared application state: the run mode, fixed at start-up and
// read without a lock, and the run-record slot, empty until the first install or update run
// starts and never emptied again. The slot's lock is awaitable and has a single holder, so
// at most one run of either kind is under way; a task may hold it across its awaits. The
// quick commands (mode and paths) never touch it.
//
// One AppState is created at start-up and shared (std::shared_ptr) by every command handler
// that needs it; it lives until the process ends.

#include "app/run_mode.h"
#include "bootstrap/run_record.h"
#include "util/async_mutex.h"

#include <optional>

namespace zarn::app {

class RunRecordSlot {
public:
    // Access to the slot while its lock is held.
    class Access {
    public:
        std::optional<bootstrap::RunRecord>& record() { return *m_record; }
        std::optional<bootstrap::RunRecord>* operator->() { return m_record; }

    private:
        friend class RunRecordSlot;
        Access(AsyncMutex::Lock lock, std::optional<bootstrap::RunRecord>* record) : m_lock(std::move(lock)), m_record(record) {}
        AsyncMutex::Lock m_lock;
        std::optional<bootstrap::RunRecord>* m_record;
    };

    explicit RunRecordSlot(boost::asio::any_io_executor executor) : m_mutex(std::move(executor)) {}

    // Waits for the lock; it is released when the Access is destroyed.
    boost::asio::awaitable<Access> lock();

private:
    AsyncMutex m_mutex;
    std::optional<bootstrap::RunRecord> m_record;
};

struct AppState {
    AppState(RunMode mode, boost::asio::any_io_executor executor) : mode(mode), run_record(std::move(executor)) {}

    RunMode const mode;
    RunRecordSlot run_record;
};

} // namespace zarn::app
