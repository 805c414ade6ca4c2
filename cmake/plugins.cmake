# The shell's plug-ins: libsodium for the updater's signature check; the
# loopback HTTP server (cpp-httplib) for the plug-in, kelo-invoke and GTK host
# tests and the fetch benchmark; the libFuzzer target of the URL parser that
# reads a second launch's deep link (clang, -DKELO_FUZZ=ON).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(kelo_core PUBLIC PkgConfig::SODIUM)

if(KELO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(fuzz_url ${CMAKE_SOURCE_DIR}/fuzz/url_fuzz.cpp)
  target_compile_options(fuzz_url PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_url PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_url PRIVATE kelo_core)
endif()

pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)
if(TARGET PkgConfig::HTTPLIB)
  add_executable(bench_fetch ${CMAKE_SOURCE_DIR}/bench/fetch_bench.cpp)
  target_link_libraries(bench_fetch PRIVATE PkgConfig::HTTPLIB Threads::Threads)
  add_executable(bench_fetch_client ${CMAKE_SOURCE_DIR}/bench/fetch_client.cpp)
  target_link_libraries(bench_fetch_client PRIVATE kelo_core)
  add_dependencies(bench_fetch bench_fetch_client)
endif()

# The test programs are made after this file is read.
function(kelo_link_plugin_tests)
  foreach(t test_plugins test_invoke test_gtk)
    if(TARGET ${t} AND TARGET PkgConfig::HTTPLIB)
      target_link_libraries(${t} PRIVATE PkgConfig::HTTPLIB)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL kelo_link_plugin_tests)
