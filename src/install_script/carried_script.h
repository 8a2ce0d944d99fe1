#pragma once

// The install script text the host carries inside its executable. The PowerShell edition is
// the joined build output install.ps1, compiled in byte for byte at build time (the build
// generates carried_ps1_text() from it; cmake/embed_file.cmake), so the executable and the
// script it writes always come from the same build. This host never writes the POSIX shell
// edition and does not carry it.

#include "install_script/script_kind.h"

#include <optional>
#include <string_view>

namespace zarn::install_script {

// The joined install.ps1 of this build: UTF-8 without byte-order mark, line ends as built.
std::string_view carried_ps1_text();

// The carried text of an edition, or nothing for an edition this host does not carry (Sh).
std::optional<std::string_view> carried_text(ScriptKind kind);

} // namespace zarn::install_script
