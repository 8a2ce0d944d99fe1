#pragma once

// Opening something with the system's default handler, the way a user double-clicks it: a
// folder opens in the file manager, an http address in the default browser. Windows asks the
// shell (ShellExecuteExW "open"); POSIX runs xdg-open as a child of its own session, with an
// argument list and no command interpreter, stdout discarded. Neither waits for the program
// that ends up showing the target.

#include "util/error.h"

#include <filesystem>
#include <string>

namespace zarn::platform {

// Fails with "opening <path>: <reason>" when the path does not exist ("No such file or
// directory") or the handler cannot be started or reports failure.
Result<void> open_path(std::filesystem::path const& path);

// Per platform (posix/, win32/): hands an absolute path that exists to the default handler.
// The error is the reason alone; open_path adds the context.
Result<void> open_existing_path(std::filesystem::path const& absolute);

// The same as open_path for an address the host made itself (the loopback shell's http URL). The error
// is the reason alone: the address may hold a secret, so the caller decides how to name it.
Result<void> open_url(std::string const& url);

} // namespace zarn::platform
