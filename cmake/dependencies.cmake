# SPDX-License-Identifier: MIT
# Locates ONNX Runtime 1.17 and the stb headers: given by the user, under
# /opt/onnxruntime, or installed by scripts/bootstrap.sh into .deps/.

set(BGRM_DEPS_DIR "${CMAKE_CURRENT_SOURCE_DIR}/.deps" CACHE PATH "Prefix of the bootstrapped dependencies")

if(NOT ONNXRUNTIME_ROOT)
  file(GLOB _opt_ort /opt/onnxruntime/lib/libonnxruntime.so.1.17.*)
  if(_opt_ort AND EXISTS /opt/onnxruntime/include/onnxruntime_c_api.h)
    set(_ort_default /opt/onnxruntime)
  else()
    set(_ort_default ${BGRM_DEPS_DIR}/onnxruntime)
  endif()
  set(ONNXRUNTIME_ROOT ${_ort_default} CACHE PATH "ONNX Runtime 1.17 install (include/, lib/)")
endif()

file(GLOB ONNXRUNTIME_LIBRARY ${ONNXRUNTIME_ROOT}/lib/libonnxruntime.so.1.17.*)
list(FILTER ONNXRUNTIME_LIBRARY EXCLUDE REGEX "\\.so\\.1\\.17\\.[0-9]+\\.")
find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_c_api.h
  PATHS ${ONNXRUNTIME_ROOT}/include ${ONNXRUNTIME_ROOT}/include/onnxruntime NO_DEFAULT_PATH)
if(NOT ONNXRUNTIME_LIBRARY OR NOT ONNXRUNTIME_INCLUDE_DIR)
  message(FATAL_ERROR "ONNX Runtime 1.17 not found in ${ONNXRUNTIME_ROOT}: run scripts/bootstrap.sh or pass -DONNXRUNTIME_ROOT=DIR")
endif()
list(GET ONNXRUNTIME_LIBRARY 0 ONNXRUNTIME_LIBRARY)
get_filename_component(ONNXRUNTIME_SONAME ${ONNXRUNTIME_LIBRARY} NAME)
message(STATUS "ONNX Runtime: ${ONNXRUNTIME_LIBRARY}")

add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${ONNXRUNTIME_LIBRARY}
  IMPORTED_SONAME ${ONNXRUNTIME_SONAME}
  INTERFACE_INCLUDE_DIRECTORIES ${ONNXRUNTIME_INCLUDE_DIR})

set(STB_INCLUDE_DIR "${BGRM_DEPS_DIR}/stb/include" CACHE PATH "Directory with stb_image.h, stb_image_resize2.h and stb_image_write.h")
foreach(_h stb_image.h stb_image_resize2.h stb_image_write.h)
  if(NOT EXISTS ${STB_INCLUDE_DIR}/${_h})
    message(FATAL_ERROR "${_h} not found in ${STB_INCLUDE_DIR}: run scripts/bootstrap.sh or pass -DSTB_INCLUDE_DIR=DIR")
  endif()
endforeach()
# As system headers, so that stb's own warnings stay out of ours.
add_library(bgrm_stb_headers INTERFACE)
target_include_directories(bgrm_stb_headers SYSTEM INTERFACE ${STB_INCLUDE_DIR})

# Headers installed by the bootstrap must carry the project's current patches.
if(STB_INCLUDE_DIR STREQUAL "${BGRM_DEPS_DIR}/stb/include")
  file(GLOB _stb_patches ${CMAKE_CURRENT_SOURCE_DIR}/patches/stb/*.patch)
  list(SORT _stb_patches)
  set(_patch_text "")
  foreach(_p ${_stb_patches})
    file(READ ${_p} _t)
    string(APPEND _patch_text "${_t}")
  endforeach()
  string(SHA256 _patch_hash "${_patch_text}")
  file(READ ${BGRM_DEPS_DIR}/stb/.stamp _stamp)
  if(NOT _stamp MATCHES "${_patch_hash}")
    message(FATAL_ERROR "The stb headers in ${STB_INCLUDE_DIR} lack the current patches/stb: run scripts/bootstrap.sh")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_stb_patches} ${BGRM_DEPS_DIR}/stb/.stamp)
endif()
