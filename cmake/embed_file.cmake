# Compiles the joined install script into the host: writes a C++ source holding its bytes,
# unchanged, for src/install_script/carried_script.h. The output is rewritten only when its
# content changes, so that an unchanged engine does not recompile anything.
#
#   cmake -DIN_FILE=<install.ps1> -DOUT_FILE=<file.cpp> -P embed_script.cmake
cmake_minimum_required(VERSION 3.25)

foreach(required IN_FILE OUT_FILE)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "embed_script.cmake needs -D${required}=...")
  endif()
endforeach()

file(READ "${IN_FILE}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Twenty bytes a line keeps the generated file readable in a compiler's error message.
string(REPEAT "[0-9a-f]" 40 twenty_bytes)
string(REGEX REPLACE "(${twenty_bytes})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

set(source "// Generated from install.ps1 by cmake/embed_script.cmake; do not edit.
#include \"install_script/carried_script.h\"

namespace zarn::install_script {

namespace {
// One byte more than the script, so that an empty script still makes a valid array.
constexpr unsigned char carried_ps1_bytes[] = {
${bytes}0x00};
} // namespace

std::string_view carried_ps1_text()
{
    return std::string_view(reinterpret_cast<char const*>(carried_ps1_bytes), ${size});
}

} // namespace zarn::install_script
")

include("${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake")
zarn_write_if_changed("${OUT_FILE}" "${source}")
