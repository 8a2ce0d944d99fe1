#pragma once

// CancellationState is one run's answer to "may the user cancel now, and has he?". It holds,
// under the plain "cancellation lock", whether a cancel request is obeyed now (allowed), the
// reason shown when it is not, and whether a request has been accepted (requested, which
// stays true for the rest of the run); next to them the run's CancellationSignal, which the
// PowerShell runner of a cancellable call waits on and which is set, under the lock, the
// moment a request is accepted.
//
// Who calls what: the run sets the policy before each stage and at its end, and checks the
// request between stages; the cancel command asks for cancellation. The lock is held for one
// read or update and never across an await or an event, and it is always taken after the
// run-record lock when both are needed, never before it.
//
// Shared through std::shared_ptr by the run record, the run's task and the commands.

#include "bootstrap/cancellation.h"
#include "shell/window_shell.h"
#include "util/error.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::bootstrap {

// Shown when cancelling is refused and the policy gives no reason of its own.
inline constexpr std::string_view default_refusal_reason = "当前步骤正在安全完成，暂时不能取消";

// The error of a policy change that comes too late: the user has already cancelled.
inline constexpr std::string_view operation_cancelled_text = "operation cancelled by user";

// Whether a cancel request is obeyed now, and why not when it is not.
struct CancellationPolicy {
    bool allowed = true;
    std::optional<std::string> reason;

    static CancellationPolicy allow() { return {true, std::nullopt}; }
    static CancellationPolicy refuse(std::string reason) { return {false, std::move(reason)}; }
};

class CancellationState {
public:
    CancellationState() = default;
    CancellationState(CancellationState const&) = delete;
    CancellationState& operator=(CancellationState const&) = delete;

    // The signal a cancellable script call hands to the runner.
    std::shared_ptr<CancellationSignal> const& signal() const { return m_signal; }

    // Under the lock: a request already accepted makes this fail with "operation cancelled
    // by user", change nothing and send nothing; otherwise the policy is stored and, once
    // the lock is released, announced to the window as a "cancellation" event.
    Result<void> set_policy(shell::WindowShell& window, CancellationPolicy policy);

    // Under the lock: cancelling is no longer allowed and the reason is dropped. No event.
    void clear_policy();

    // Whether a cancel request has been accepted, read under the lock.
    bool requested() const;

    // The cancel command's step, under the lock: when allowed, the request is accepted (and
    // the signal set) and the answer is true; otherwise the refusal is logged ("cancellation
    // ignored at an unsafe boundary" with the reason) and nothing changes.
    bool request();

private:
    mutable std::mutex m_mutex; // the cancellation lock
    std::optional<std::string> m_reason;
    bool m_requested = false;
    bool m_allowed = true;
    std::shared_ptr<CancellationSignal> m_signal = std::make_shared<CancellationSignal>();
};

// The operations by the names the runs use for them.
inline Result<void> set_cancellation_policy(shell::WindowShell& window, CancellationState& state,
                                            CancellationPolicy policy)
{
    return state.set_policy(window, std::move(policy));
}
inline void clear_cancellation_policy(CancellationState& state) { state.clear_policy(); }

} // namespace zarn::bootstrap
