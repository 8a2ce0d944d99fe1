#pragma once

// ScriptKind is the edition of the install script the host carries: the PowerShell edition
// that every run of this host writes and runs, and the POSIX shell edition that travels
// along but is never written out. The variant names are the ones logged ("Ps1", "Sh").

#include <string_view>

namespace zarn {

enum class ScriptKind { Ps1, Sh };

// "Ps1" or "Sh", as a run logs the kind.
constexpr std::string_view script_kind_name(ScriptKind kind) { return kind == ScriptKind::Ps1 ? "Ps1" : "Sh"; }

// The file name in the script cache folder.
constexpr std::string_view script_file_name(ScriptKind kind)
{
    return kind == ScriptKind::Ps1 ? "install-bundled-v1.ps1" : "install-bundled-v1.sh";
}

// The name the runs show in their host log line once the script is written.
constexpr std::string_view script_display_name(ScriptKind kind)
{
    return kind == ScriptKind::Ps1 ? "install.ps1" : "install.sh";
}

} // namespace zarn
