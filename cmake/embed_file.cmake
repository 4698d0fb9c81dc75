# SPDX-License-Identifier: MIT
# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DSYMBOL=NAME -DHEADER=HEADER.h -P embed_file.cmake
# Writes a C++ source that defines the bytes of INPUT as the array
# bgrm_tool::NAME and their count as bgrm_tool::NAME_size, declared in HEADER.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Made by cmake/embed_file.cmake from ${INPUT}; do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace bgrm_tool {\n\n"
  "const char ${SYMBOL}[] = {\n    ${_bytes}'\\0'};\n"
  "const std::size_t ${SYMBOL}_size = ${_size};\n\n"
  "}  // namespace bgrm_tool\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
