#pragma once

// RunRecord is what the host remembers about the latest install or update run: whether it
// is running or completed, the install root it worked on, its last error (alternate form)
// and the run's cancellation state, which the cancel command reaches through it. It lives
// in the run-record slot of AppState and is replaced by the next start.

#include "bootstrap/run_cancellation.h"

#include <memory>
#include <optional>
#include <string>

namespace zarn::bootstrap {

struct RunRecord {
    bool running = false;
    bool completed = false;
    std::optional<std::string> install_root;
    std::optional<std::string> last_error;
    std::shared_ptr<CancellationState> cancel;
};

} // namespace zarn::bootstrap
