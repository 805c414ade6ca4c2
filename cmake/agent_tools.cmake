# Agent tools: libFuzzer targets (clang, -DKELO_FUZZ=ON) of the glob compiler,
# the edit replacement, the Windows command-line quoting and the upload's reply
# readers, and the benchmarks.
if(KELO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  foreach(name fuzz_glob fuzz_edit)
    add_executable(${name} ${CMAKE_SOURCE_DIR}/fuzz/agent_tools/${name}.cpp)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE kelo_core)
  endforeach()
  foreach(target windows_quoting upload_reply)
    add_executable(fuzz_${target} ${CMAKE_SOURCE_DIR}/fuzz/${target}_fuzz.cpp)
    target_compile_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${target} PRIVATE kelo_core)
  endforeach()
endif()

# Benchmarks, run by hand: bench_run_command (Google Benchmark), bench_upload
# (a 1 GiB upload beside `curl -F`, both to one loopback sink) and
# kelo-agent-tools-bench (agent_glob and agent_list_dir beside find, fdfind
# and ls, see bench/agent_tools/README.md) and kelo-file-read-bench (the file
# reader and edit_file on 50 MiB beside a plain read, and edit_file's peak).
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(bench_run_command EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/agent_tools/run_command_bench.cpp)
  target_link_libraries(bench_run_command PRIVATE kelo_core benchmark::benchmark)
endif()
add_executable(bench_upload EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/agent_tools/upload_bench.cpp)
target_link_libraries(bench_upload PRIVATE kelo_core)
add_executable(kelo-agent-tools-bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/agent_tools/agent_tools_bench.cpp)
target_link_libraries(kelo-agent-tools-bench PRIVATE kelo_core)
add_executable(kelo-file-read-bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/agent_tools/file_read_bench.cpp)
target_link_libraries(kelo-file-read-bench PRIVATE kelo_core)
