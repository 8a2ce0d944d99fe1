# Compiles one build output into the host: writes a C++ source defining
#   std::string_view <NAMESPACE>::<FUNCTION>()
# over the file's bytes, unchanged, for the declaration in <HEADER>. The output is rewritten
# only when its content changes, so that an unchanged input does not recompile anything.
#
#   cmake -DIN_FILE=<file> -DOUT_FILE=<file.cpp> -DHEADER=<dir/header.h> -DNAMESPACE=<ns>
#         -DFUNCTION=<name> -P embed_file.cmake
cmake_minimum_required(VERSION 3.25)

foreach(required IN_FILE OUT_FILE HEADER NAMESPACE FUNCTION)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "embed_file.cmake needs -D${required}=...")
  endif()
endforeach()
if(NOT EXISTS "${IN_FILE}")
  message(FATAL_ERROR "embed_file.cmake: ${IN_FILE} does not exist (./run builds it before the host)")
endif()

file(READ "${IN_FILE}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Twenty bytes a line keeps the generated file readable in a compiler's error message.
string(REPEAT "[0-9a-f]" 40 twenty_bytes)
string(REGEX REPLACE "(${twenty_bytes})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(in_name "${IN_FILE}" NAME)

set(source "// Generated from ${in_name} by cmake/embed_file.cmake; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

namespace {
// One byte more than the file, so that an empty file still makes a valid array.
constexpr unsigned char ${FUNCTION}_bytes[] = {
${bytes}0x00};
} // namespace

std::string_view ${FUNCTION}()
{
    return std::string_view(reinterpret_cast<char const*>(${FUNCTION}_bytes), ${size});
}

} // namespace ${NAMESPACE}
")

include("${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake")
zarn_write_if_changed("${OUT_FILE}" "${source}")
