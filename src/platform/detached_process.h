#pragma once

// Starting a program that lives on its own, the way the installer starts the installed
// desktop application: no arguments, a given working folder, nothing of the host attached
// to it, and nothing kept to wait on. The host never learns when or how it ends.
//
// Windows: CreateProcessW with DETACHED_PROCESS (no console), both handles closed at once.
// POSIX: a double fork, so the program is not the host's child and never becomes its
// zombie; the program runs in a session of its own (no controlling terminal, a terminal's
// interrupt does not reach it), with standard input, output and error on /dev/null and the
// default signal dispositions and mask.

#include "util/error.h"

#include <filesystem>

namespace zarn::platform {

// Returns once the program has been started, or with the operating system's message when it
// could not be ("Permission denied" for a folder in the program's place). The error does not
// name the program; the caller adds that.
Result<void> start_detached(std::filesystem::path const& program, std::filesystem::path const& working_directory);

} // namespace zarn::platform
