#pragma once

// The installer window's icon as the window configuration carries it: 16 x 16 pixels of 8-bit
// RGBA, rows from the top, 1,024 bytes. The build renders it from icons/app-small.svg
// (icons/render.sh) and compiles the bytes in (cmake/embed_file.cmake).

#include <string_view>

namespace zarn::shell {

inline constexpr int window_icon_size = 16;

std::string_view window_icon_rgba();

} // namespace zarn::shell
