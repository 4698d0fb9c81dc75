# SPDX-License-Identifier: MIT
# bgrm_in_linker_dirs(<dir> <out-var>): whether the dynamic linker searches
# <dir> without help (its trusted directories and /etc/ld.so.conf), as
# `ldconfig -v -N` lists them. Used at install time.
function(bgrm_in_linker_dirs dir out)
  find_program(_bgrm_ldconfig ldconfig PATHS /sbin /usr/sbin)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT _bgrm_ldconfig)
    return()
  endif()
  execute_process(COMMAND ${_bgrm_ldconfig} -v -N -X
    OUTPUT_VARIABLE listing ERROR_QUIET RESULT_VARIABLE status)
  # Each searched directory is a line "DIR: (from ...)" or "DIR:"; the
  # libraries found in it follow, indented.
  string(REGEX MATCHALL "(^|\n)/[^:\n]*:" dirs "${listing}")
  file(REAL_PATH "${dir}" wanted)
  foreach(entry IN LISTS dirs)
    string(REGEX REPLACE "^\n?(.*):$" "\\1" entry "${entry}")
    if(EXISTS "${entry}")
      file(REAL_PATH "${entry}" entry)
    endif()
    if(entry STREQUAL wanted)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()
