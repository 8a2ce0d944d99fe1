#pragma once

// A path as UTF-8 text for the page and the log. Windows paths may hold unpaired surrogates
// and POSIX paths arbitrary bytes; those parts become U+FFFD. Valid paths convert exactly.

#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::platform {

std::string path_text(std::filesystem::path const& path);

// The path for UTF-8 text (an environment value, a command-line option).
std::filesystem::path path_from_text(std::string_view text);

} // namespace zarn::platform
