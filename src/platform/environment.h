#pragma once

// Reading the process environment as Unicode text. Windows keeps the environment in UTF-16,
// POSIX as bytes; either way the host only uses a value that is valid Unicode, and a value
// that is not counts as unset.

#include <optional>
#include <string>

namespace zarn::platform {

// The variable's value as UTF-8, or nothing when it is unset or not valid Unicode.
std::optional<std::string> env_text(char const* name);

} // namespace zarn::platform
