# zarn_write_if_changed(<file> <content>): makes <file> hold <content>, writing it through a
# temporary file and a rename, and not at all when it already does, so that an unchanged
# generated file keeps its time and rebuilds nothing after it.
function(zarn_write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" previous)
    if(previous STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}.tmp" "${content}")
  file(RENAME "${file}.tmp" "${file}")
endfunction()
