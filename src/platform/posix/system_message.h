#pragma once

// The system's own text for an errno value ("No such file or directory"), so that it reads
// well after "opening <path>: ". The POSIX side of win32/system_message.h.

#include <string>
#include <system_error>

namespace zarn::platform {

inline std::string system_message(int error) { return std::generic_category().message(error); }

} // namespace zarn::platform
