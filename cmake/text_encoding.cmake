# Decoding tables of the text decoders, generated from the Encoding Standard's
# index data (package libjs-text-encoding).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KELO_ENCODING_INDEXES "/usr/share/javascript/text-encoding/encoding-indexes.js"
    CACHE FILEPATH "The Encoding Standard's index data (encoding-indexes.js)")
if(NOT EXISTS "${KELO_ENCODING_INDEXES}")
  message(FATAL_ERROR "encoding-indexes.js not found at ${KELO_ENCODING_INDEXES} (install libjs-text-encoding)")
endif()
set(KELO_ENCODING_TABLES "${CMAKE_BINARY_DIR}/generated/text_extract/encoding_tables.inc")
add_custom_command(
  OUTPUT "${KELO_ENCODING_TABLES}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated/text_extract"
  COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/tools/text_encoding/gen_encoding_tables.py"
          "${KELO_ENCODING_INDEXES}" "${KELO_ENCODING_TABLES}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/text_encoding/gen_encoding_tables.py" "${KELO_ENCODING_INDEXES}"
  COMMENT "Generating text decoding tables"
  VERBATIM)
target_sources(kelo_core PRIVATE "${KELO_ENCODING_TABLES}")
