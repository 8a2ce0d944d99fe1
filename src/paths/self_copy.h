#pragma once

// The self-copy places a copy of the running installer in the home folder as
// zarn-setup.exe, where the installed product later starts it as its updater. The copy is
// written beside the destination as zarn-setup.zarn-new and renamed into place; an existing
// copy steps aside as zarn-setup.zarn-old for the moment of the swap, so that a crash or a
// failed rename leaves either the old or the new copy, and the next attempt finishes a swap
// an earlier one left half done. Blocking file work: call it from a worker, not the shell's
// thread.

#include "util/error.h"

#include <filesystem>

namespace zarn::paths {

// Copies the running executable to the installer copy of the home folder resolved now.
Result<void> self_copy();

// The same steps for a given source and destination (the temporary and previous copies are
// the destination's name with the extensions zarn-new and zarn-old).
Result<void> copy_installer(std::filesystem::path const& source, std::filesystem::path const& destination);

} // namespace zarn::paths
