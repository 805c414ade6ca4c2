# libFuzzer targets of the legacy Office readers (clang, -DKELO_FUZZ=ON).
if(KELO_FUZZ)
  # The library needs coverage instrumentation for the fuzzers to see into it;
  # whichever fuzz rule comes first adds it.
  get_property(kelo_core_fuzz_instrumented GLOBAL PROPERTY KELO_CORE_FUZZ_INSTRUMENTED)
  if(NOT kelo_core_fuzz_instrumented)
    target_compile_options(kelo_core PRIVATE -fsanitize=fuzzer-no-link)
    set_property(GLOBAL PROPERTY KELO_CORE_FUZZ_INSTRUMENTED TRUE)
  endif()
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
