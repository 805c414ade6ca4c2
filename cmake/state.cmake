# Local state: the delta fuzz target (clang, -DKELO_FUZZ=ON) and the store benchmark.
if(KELO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(fuzz_state_delta ${CMAKE_SOURCE_DIR}/fuzz/state_delta_fuzz.cpp)
  target_compile_options(fuzz_state_delta PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_state_delta PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_state_delta PRIVATE kelo_core)
  add_executable(fuzz_strict_json ${CMAKE_SOURCE_DIR}/fuzz/strict_json_fuzz.cpp
                 ${CMAKE_SOURCE_DIR}/src/support/strict_json.cpp ${CMAKE_SOURCE_DIR}/src/support/json_normal.cpp
                 ${CMAKE_SOURCE_DIR}/src/support/utf8.cpp ${CMAKE_SOURCE_DIR}/src/support/quote.cpp
                 ${CMAKE_SOURCE_DIR}/src/support/memory_hint.cpp ${CMAKE_SOURCE_DIR}/src/support/json_text.cpp)
  target_include_directories(fuzz_strict_json PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_strict_json PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_strict_json PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_strict_json PRIVATE nlohmann_json::nlohmann_json fmt::fmt PkgConfig::ICU)
endif()

find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(bench_state ${CMAKE_SOURCE_DIR}/bench/state_bench.cpp)
  target_link_libraries(bench_state PRIVATE kelo_core benchmark::benchmark)
endif()
