# Office Open XML reader: a command-line extractor for the benchmarks and,
# with KELO_FUZZ (clang), libFuzzer targets for the ZIP reader, the XML
# reader, the body walker with equations and the whole extraction.
add_executable(ooxml_text ${CMAKE_SOURCE_DIR}/bench/ooxml/ooxml_text.cpp)
target_link_libraries(ooxml_text PRIVATE kelo_core)

if(KELO_FUZZ)
  foreach(target zip xml body xlsx)
    add_executable(fuzz_ooxml_${target} ${CMAKE_SOURCE_DIR}/fuzz/ooxml/fuzz_${target}.cpp)
    target_compile_options(fuzz_ooxml_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_ooxml_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_ooxml_${target} PRIVATE kelo_core)
  endforeach()
endif()
