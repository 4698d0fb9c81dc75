# SPDX-License-Identifier: MIT
# Run by `cmake --install`: writes BGRM_PC_NAME.pc from BGRM_PC_TEMPLATE for
# the prefix being installed into (CMAKE_INSTALL_PREFIX here is the one given
# to --prefix).
#   BGRM_PC_LIBDIR, BGRM_PC_INCLUDEDIR (relative to the prefix), BGRM_PC_VERSION
# For a directory the dynamic linker searches the paths are plain and there is
# no rpath; for any other prefix the .pc file finds the prefix from its own
# place (so the tree may move) and the link line carries an rpath to it.
include(${CMAKE_CURRENT_LIST_DIR}/linker_dirs.cmake)

set(libdir_full "${CMAKE_INSTALL_PREFIX}/${BGRM_PC_LIBDIR}")
bgrm_in_linker_dirs("${libdir_full}" system_libdir)
if(system_libdir)
  set(BGRM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(BGRM_PC_RPATH "")
else()
  file(RELATIVE_PATH to_prefix "${libdir_full}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  set(BGRM_PC_PREFIX "\${pcfiledir}/${to_prefix}")
  set(BGRM_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
set(PROJECT_VERSION "${BGRM_PC_VERSION}")
set(CMAKE_INSTALL_LIBDIR "${BGRM_PC_LIBDIR}")
set(CMAKE_INSTALL_INCLUDEDIR "${BGRM_PC_INCLUDEDIR}")
get_filename_component(staging "$ENV{DESTDIR}${libdir_full}/pkgconfig" ABSOLUTE)
configure_file("${BGRM_PC_TEMPLATE}" "${staging}/.${BGRM_PC_NAME}.pc.new" @ONLY)
file(INSTALL "${staging}/.${BGRM_PC_NAME}.pc.new" DESTINATION "${libdir_full}/pkgconfig"
  RENAME ${BGRM_PC_NAME}.pc)
file(REMOVE "${staging}/.${BGRM_PC_NAME}.pc.new")
