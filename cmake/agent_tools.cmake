# Agent tools: libFuzzer targets (clang, -DKELO_FUZZ=ON) of the glob compiler
# and of the edit replacement.
if(KELO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  foreach(name fuzz_glob)
    add_executable(${name} ${CMAKE_SOURCE_DIR}/fuzz/agent_tools/${name}.cpp)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE kelo_core)
  endforeach()
endif()
