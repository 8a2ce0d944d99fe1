#pragma once

// A run's claim on its home folder. The install script's stages sweep every transaction
// directory they find in the home folder, so two installer processes working on the same
// folder would undo each other's work; each run therefore holds an exclusive lock on
// bootstrap-cache/.zarn-setup.lock in its home folder from its start to its end, and a start
// that finds the lock taken by another process is refused like a start during a run of its
// own. The lock goes with the process: a crashed installer never leaves the folder claimed.

#include "platform/file_lock.h"
#include "util/error.h"

#include <filesystem>
#include <optional>

namespace zarn::bootstrap {

// home + bootstrap-cache + .zarn-setup.lock
std::filesystem::path home_lock_path(std::filesystem::path const& home);

// Creates the lock file's folder when missing and takes the lock without waiting. The lock;
// nothing when another holder has it; or an error such as "locking home folder <home>:
// creating <folder>: Permission denied" when the folder or file cannot be made.
Result<std::optional<platform::FileLock>> lock_home_folder(std::filesystem::path const& home);

} // namespace zarn::bootstrap
