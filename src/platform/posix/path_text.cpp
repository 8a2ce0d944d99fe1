#include "platform/path_text.h"

#include "util/utf8.h"

namespace zarn::platform {

std::string path_text(std::filesystem::path const& path) { return utf8::lossy(path.native()); }

// POSIX paths are bytes, and the host's texts are UTF-8 already.
std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(text); }

} // namespace zarn::platform
