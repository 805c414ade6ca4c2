# Content search: the libFuzzer target of the pattern front end (clang,
# -DKELO_FUZZ=ON) and the benchmark against grep and rg (run by hand, see
# bench/grep).
if(KELO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(fuzz_grep_pattern ${CMAKE_SOURCE_DIR}/fuzz/grep/fuzz_grep_pattern.cpp)
  target_compile_options(fuzz_grep_pattern PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_grep_pattern PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_grep_pattern PRIVATE kelo_core)
endif()

add_executable(bench_grep EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/grep/grep_bench.cpp)
target_link_libraries(bench_grep PRIVATE kelo_core)

add_executable(bench_grep_boundary EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/grep/boundary_bench.cpp)
target_link_libraries(bench_grep_boundary PRIVATE kelo_core)
