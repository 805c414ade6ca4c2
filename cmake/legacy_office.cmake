# libFuzzer targets of the legacy Office readers (clang, -DKELO_FUZZ=ON).
if(KELO_FUZZ)
  # Coverage feedback for the library code the targets drive.
  target_compile_options(kelo_core PRIVATE -fsanitize=fuzzer-no-link)
  foreach(target fuzz_word_streams fuzz_xls_workbook fuzz_compound_file)
    add_executable(${target} ${CMAKE_SOURCE_DIR}/fuzz/legacy/${target}.cpp)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${target} PRIVATE kelo_core)
  endforeach()
endif()

# The side-by-side benchmark of the legacy readers (bench/legacy).
if(EXISTS ${CMAKE_SOURCE_DIR}/bench/legacy/bench_legacy.cpp)
  add_executable(bench_legacy ${CMAKE_SOURCE_DIR}/bench/legacy/bench_legacy.cpp)
  target_link_libraries(bench_legacy PRIVATE kelo_core)
endif()
