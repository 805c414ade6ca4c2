# The card library's system libraries, its C smoke program and, with
# KELO_FUZZ (clang), the fuzz targets over its portable core. The Bellwick
# targets themselves (the shared object and bellwick_internals, the static
# library it is made of) are made by the top CMakeLists after this file is read.
pkg_check_modules(BELLWICK_DEPS REQUIRED IMPORTED_TARGET x11 xext xrandr xinerama cairo pangocairo)
file(GLOB BELLWICK_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bellwick/core/*.cpp)

function(kelo_bellwick_wire)
  target_link_libraries(bellwick_internals PUBLIC PkgConfig::BELLWICK_DEPS Threads::Threads)
  if(TARGET test_bellwick)
    # The tests reach the internals through the static library; the C
    # functions still come from libBellwick.so.
    target_link_libraries(test_bellwick PRIVATE bellwick_internals)
    target_sources(test_bellwick PRIVATE $<TARGET_OBJECTS:bellwick_test_harness>)
    target_link_libraries(test_bellwick PRIVATE PkgConfig::BELLWICK_TEST_DEPS)
    target_compile_definitions(test_bellwick PRIVATE
      KELO_BUILD_DIR="${CMAKE_BINARY_DIR}"
      BELLWICK_TEST_DIR="${CMAKE_SOURCE_DIR}/tests/bellwick"
      BELLWICK_C_PROBE="$<TARGET_FILE:bellwick_c_probe>"
      BELLWICK_LIBRARY="$<TARGET_FILE:Bellwick>")
    add_dependencies(test_bellwick bellwick_c_probe)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kelo_bellwick_wire)

if(KELO_TESTS)
  # The card tests click with XTest, define monitors through RandR and keep
  # screenshots; they share the GTK tests' private X server and
  # child-process helpers (with their X11 screenshot).
  pkg_check_modules(BELLWICK_TEST_DEPS REQUIRED IMPORTED_TARGET x11 xtst xrandr cairo)
  add_library(bellwick_test_harness OBJECT ${CMAKE_SOURCE_DIR}/tests/gtk/harness.cpp)
  target_include_directories(bellwick_test_harness PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(bellwick_test_harness PRIVATE KELO_HAVE_GTK=1)
  target_link_libraries(bellwick_test_harness PRIVATE PkgConfig::BELLWICK_TEST_DEPS)
  # A C program that knows nothing but libBellwick.so.
  add_executable(bellwick_c_probe ${CMAKE_SOURCE_DIR}/tests/bellwick/c_probe/probe.c)
  target_include_directories(bellwick_c_probe PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(bellwick_c_probe PRIVATE Threads::Threads)
  if(KELO_SANITIZE)
    # The library's C++ checks need the sanitizer's C++ runtime, which only
    # a C++ link brings in.
    set_target_properties(bellwick_c_probe PROPERTIES LINKER_LANGUAGE CXX)
  endif()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL target_link_libraries bellwick_c_probe PRIVATE Bellwick)
endif()

if(KELO_FUZZ)
  # The core driver plays the UI thread on the tests' recording platform.
  set(BELLWICK_FUZZ_json_request_EXTRA "")
  set(BELLWICK_FUZZ_core_drive_EXTRA ${CMAKE_SOURCE_DIR}/tests/bellwick/fake_platform.cpp)
  foreach(target json_request core_drive)
    add_executable(fuzz_bellwick_${target} ${CMAKE_SOURCE_DIR}/fuzz/bellwick/fuzz_${target}.cpp
                   ${BELLWICK_CORE_SOURCES} ${BELLWICK_FUZZ_${target}_EXTRA})
    target_include_directories(fuzz_bellwick_${target} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(fuzz_bellwick_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_bellwick_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_bellwick_${target} PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
  endforeach()
endif()
