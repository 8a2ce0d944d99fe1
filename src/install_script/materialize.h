#pragma once

// Writing the carried install script into the home folder's script cache before a run, so
// that PowerShell can run it from a file. A file that already holds exactly the carried text
// is left alone (not even its times change); otherwise the text goes to a temporary file
// beside it, the old file is deleted and the temporary one renamed into place, so a
// half-written script is never found under the script's name. Each failure names the step
// and the path and keeps the operating system's error as its cause ("writing <tmp>:
// Permission denied"). There is no lock: only one run exists at a time in a host process.

#include "install_script/script_kind.h"
#include "util/error.h"

#include <filesystem>

namespace zarn::install_script {

// The script's place for this edition: the home folder resolved now (ZARN_HOME or its
// default, never a run's own home folder argument) + bootstrap-cache + the edition's file
// name.
std::filesystem::path script_cache_path(ScriptKind kind);

// Makes the file at path hold exactly the carried text of the edition. An edition this host
// does not carry is refused before anything on disk is touched.
Result<void> materialize_script(ScriptKind kind, std::filesystem::path const& path);

} // namespace zarn::install_script
