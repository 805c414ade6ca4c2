# The card bridge's test on a private X server: the program's dispatcher and
# action callback with the real card library, clicked through XTest. A test
# process of its own, since the library connects to one display per process.
if(KELO_TESTS)
  function(kelo_card_bridge_wire)
    if(TARGET test_card_bridge AND TARGET bellwick_test_harness)
      # The card tests' leak-checker rule for fontconfig, which the library loads.
      target_sources(test_card_bridge PRIVATE $<TARGET_OBJECTS:bellwick_test_harness>
        ${CMAKE_SOURCE_DIR}/tests/bellwick/lsan_suppressions.cpp)
      target_link_libraries(test_card_bridge PRIVATE bellwick_internals PkgConfig::BELLWICK_TEST_DEPS)
      target_compile_definitions(test_card_bridge PRIVATE KELO_BUILD_DIR="${CMAKE_BINARY_DIR}")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kelo_card_bridge_wire)
endif()
