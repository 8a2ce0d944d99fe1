#pragma once

// ScriptKind is the edition of the install script the host carries: the PowerShell edition
// that every run of this host writes and runs, and the POSIX shell edition that travels
// along but is never written out. The variant names are the ones logged ("Ps1", "Sh").

namespace zarn {

enum class ScriptKind { Ps1, Sh };

} // namespace zarn
