#include "bootstrap/run_cancellation.h"

#include "bootstrap/events.h"
#include "log/log.h"

namespace zarn::bootstrap {

Result<void> CancellationState::set_policy(shell::WindowShell& window, CancellationPolicy policy)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_requested)
            return Error(std::string(operation_cancelled_text));
        m_allowed = policy.allowed;
        m_reason = policy.reason;
    }
    // The event goes out after the lock is released: sending may take the shell's own locks.
    emit_bootstrap_event(window, CancellationEvent {policy.allowed, std::move(policy.reason)});
    return {};
}

void CancellationState::clear_policy()
{
    std::lock_guard lock(m_mutex);
    m_allowed = false;
    m_reason.reset();
}

bool CancellationState::requested() const
{
    std::lock_guard lock(m_mutex);
    return m_requested;
}

bool CancellationState::request()
{
    std::lock_guard lock(m_mutex);
    if (m_allowed) {
        m_requested = true;
        // Set while the lock is held: a policy change that follows sees the request.
        m_signal->request();
        return true;
    }
    std::string_view const reason = m_reason ? std::string_view(*m_reason) : default_refusal_reason;
    log::write(log::Level::Info, "zarn_bootstrap_lib::bootstrap", "cancellation ignored at an unsafe boundary",
               {{"reason", reason}});
    return false;
}

} // namespace zarn::bootstrap
