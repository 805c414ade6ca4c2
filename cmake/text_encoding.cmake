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

# The decoder tests compare against the same index data, read independently.
function(kelo_text_encoding_test_data)
  if(TARGET test_text_extract)
    target_compile_definitions(test_text_extract PRIVATE KELO_ENCODING_INDEXES="${KELO_ENCODING_INDEXES}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kelo_text_encoding_test_data)

# The extraction benchmark program, run by bench/text/run_bench.sh.
add_executable(bench_text_extract EXCLUDE_FROM_ALL "${CMAKE_SOURCE_DIR}/bench/text/bench_text.cpp")
target_link_libraries(bench_text_extract PRIVATE kelo_core)

# libFuzzer targets of the RTF reader and the text decoders (clang).
if(KELO_FUZZ)
  foreach(name fuzz_rtf fuzz_decode_text)
    add_executable(${name} "${CMAKE_SOURCE_DIR}/fuzz/text_extract/${name}.cpp")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE kelo_core)
  endforeach()
endif()
