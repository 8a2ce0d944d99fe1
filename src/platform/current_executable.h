#pragma once

// The full path of the running executable as the operating system reports it (Windows:
// GetModuleFileNameW; Linux: /proc/self/exe).

#include "util/error.h"

#include <filesystem>

namespace zarn::platform {

Result<std::filesystem::path> current_executable();

} // namespace zarn::platform
