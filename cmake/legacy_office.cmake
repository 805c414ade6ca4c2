# libFuzzer targets of the legacy Office readers (clang, -DKELO_FUZZ=ON).
if(KELO_FUZZ)
  foreach(target fuzz_word_streams fuzz_xls_workbook fuzz_compound_file)
    add_executable(${target} ${CMAKE_SOURCE_DIR}/fuzz/legacy/${target}.cpp)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${target} PRIVATE kelo_core)
  endforeach()
endif()

# The side-by-side benchmark of the legacy readers, run by bench/legacy/run_bench.py.
add_executable(bench_legacy EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/legacy/bench_legacy.cpp)
target_link_libraries(bench_legacy PRIVATE kelo_core)
