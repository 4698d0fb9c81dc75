# SPDX-License-Identifier: MIT
# Run by `cmake --install`: copies the prepared models found in
# BGRM_MODELS_DIR (NAME.onnx with its NAME.onnx.sha256 sidecar, for each name
# in BGRM_MODEL_NAMES) into BGRM_MODELS_DESTINATION under the install prefix.
# A model whose file does not match its sidecar is left out with a warning;
# so is the default model when it is missing, with how to prepare it. With
# BGRM_MODELS_REQUIRED, a missing or mismatched model fails the install.
foreach(name IN LISTS BGRM_MODEL_NAMES)
  set(model "${BGRM_MODELS_DIR}/${name}.onnx")
  if(NOT EXISTS "${model}" OR NOT EXISTS "${model}.sha256")
    if(BGRM_MODELS_REQUIRED)
      message(FATAL_ERROR "${name} is not prepared in ${BGRM_MODELS_DIR}: run scripts/prepare_model.sh ${name}")
    endif()
    if(name STREQUAL BGRM_DEFAULT_MODEL)
      message(WARNING "The default model ${name} is not prepared in ${BGRM_MODELS_DIR}, so it is not "
                      "installed; prepare it with scripts/prepare_model.sh and install again, or run "
                      "share/tavrimel-bgrm/prepare_model.sh from the install.")
    endif()
    continue()
  endif()
  file(READ "${model}.sha256" recorded)
  string(REGEX MATCH "^[0-9a-f]+" recorded "${recorded}")
  file(SHA256 "${model}" actual)
  if(NOT actual STREQUAL recorded)
    if(BGRM_MODELS_REQUIRED)
      message(FATAL_ERROR "${model} does not match its recorded SHA-256: run scripts/prepare_model.sh --force ${name}")
    endif()
    message(WARNING "${model} does not match its recorded SHA-256; not installed (prepare it again "
                    "with scripts/prepare_model.sh --force ${name})")
    continue()
  endif()
  file(INSTALL "${model}" "${model}.sha256"
    DESTINATION "${CMAKE_INSTALL_PREFIX}/${BGRM_MODELS_DESTINATION}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
