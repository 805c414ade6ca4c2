# The shell's own command groups: the fuzz target of the page image reader
# (clang, -DKELO_FUZZ=ON).
if(KELO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(fuzz_png ${CMAKE_SOURCE_DIR}/fuzz/png_fuzz.cpp ${CMAKE_SOURCE_DIR}/host/plugins/png.cpp)
  target_include_directories(fuzz_png PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(fuzz_png PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_png PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_png PRIVATE fmt::fmt ZLIB::ZLIB)
endif()
