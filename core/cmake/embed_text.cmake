# Writes a C++ source holding one text file as a raw string literal.
# Usage: cmake -DNAME=<symbol> -DIN=<text file> -DOUT=<file.cpp> [-DNAMESPACE=<ns>] -P embed_text.cmake
if(NOT NAMESPACE)
  set(NAMESPACE core::ff::data)
endif()
file(READ "${IN}" content)
string(FIND "${content}" ")corvane_text\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
string(LENGTH "${content}" size)
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN} at build time; do not edit.\n#include <cstddef>\n\n"
  "namespace ${NAMESPACE} {\n"
  "extern const char ${NAME}[] = R\"corvane_text(${content})corvane_text\";\n"
  "extern const std::size_t ${NAME}_size = ${size};\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
