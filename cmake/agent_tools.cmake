# Agent tools: libFuzzer targets (clang, -DKELO_FUZZ=ON) of the glob compiler
# and of the edit replacement.
if(KELO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  foreach(name fuzz_glob fuzz_edit)
    add_executable(${name} ${CMAKE_SOURCE_DIR}/fuzz/agent_tools/${name}.cpp)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE kelo_core)
  endforeach()
endif()

# The benchmark against find, fdfind and ls (run by hand, see bench/agent_tools).
add_executable(kelo-agent-tools-bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/agent_tools/agent_tools_bench.cpp)
target_link_libraries(kelo-agent-tools-bench PRIVATE kelo_core)
