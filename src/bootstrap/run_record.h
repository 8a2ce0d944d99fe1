#pragma once

// RunRecord is what the host remembers about the latest install or update run: whether it
// is running or completed, the install root it worked on and its last error (alternate
// form). It lives in the run-record slot of AppState and is replaced by the next start.
// FIXME: the per-run cancellation state joins it with the install commands.

#include <optional>
#include <string>

namespace zarn::bootstrap {

struct RunRecord {
    bool running = false;
    bool completed = false;
    std::optional<std::string> install_root;
    std::optional<std::string> last_error;
};

} // namespace zarn::bootstrap
