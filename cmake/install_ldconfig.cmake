# SPDX-License-Identifier: MIT
# Run by `cmake --install`, after everything else: when the library went into
# a directory the dynamic linker searches (/usr/local/lib, say), refreshes its
# cache, as a package install does, so that programs find the library at
# once. Not for a staged install (DESTDIR), whose package does it instead.
#   BGRM_LIBDIR: the library directory, relative to the prefix
include(${CMAKE_CURRENT_LIST_DIR}/linker_dirs.cmake)

if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
bgrm_in_linker_dirs("${CMAKE_INSTALL_PREFIX}/${BGRM_LIBDIR}" system_libdir)
if(NOT system_libdir)
  return()
endif()
find_program(ldconfig ldconfig PATHS /sbin /usr/sbin)
execute_process(COMMAND ${ldconfig} RESULT_VARIABLE status ERROR_VARIABLE error)
if(status EQUAL 0)
  message(STATUS "Ran ldconfig for ${CMAKE_INSTALL_PREFIX}/${BGRM_LIBDIR}")
else()
  message(WARNING "ldconfig failed (${error}); run it as root before using the library")
endif()
