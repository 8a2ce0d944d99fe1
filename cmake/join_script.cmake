# Joins the install engine's source files (scripts/src/*.ps1, in name order) into the one
# script the host carries, filling in the build settings. The output is rewritten only when
# its content changes, so that an unchanged engine does not rebuild the host.
#
# Inputs: SRC_DIR, OUT_FILE, RUNTIME_HOST.
file(GLOB parts "${SRC_DIR}/*.ps1")
list(SORT parts)
set(joined "")
foreach(part IN LISTS parts)
  file(READ "${part}" text)
  string(APPEND joined "${text}")
  if(NOT joined MATCHES "\n$")
    string(APPEND joined "\n")
  endif()
endforeach()
string(REPLACE "@ZARN_RUNTIME_HOST@" "${RUNTIME_HOST}" joined "${joined}")
include("${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake")
zarn_write_if_changed("${OUT_FILE}" "${joined}")
