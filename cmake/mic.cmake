# The PCM conversion is exact to the bit: separate multiplies and adds in the
# written order, IEEE rounding, never fast-math.
# The test's plain reading of the pipeline is held to the same rules.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/mic/pcm.cpp ${CMAKE_SOURCE_DIR}/tests/mic/pcm_test.cpp PROPERTIES
  COMPILE_OPTIONS "-ffp-contract=off;-fno-fast-math;-fno-unsafe-math-optimizations;$<$<NOT:$<CONFIG:Debug>>:-O3>")

# The conversion benchmark against libsoxr and speexdsp (run by hand, see
# bench/mic); built only when both libraries are installed.
pkg_check_modules(KELO_SOXR QUIET IMPORTED_TARGET soxr)
pkg_check_modules(KELO_SPEEXDSP QUIET IMPORTED_TARGET speexdsp)
if(KELO_SOXR_FOUND AND KELO_SPEEXDSP_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/bench/mic/pcm_bench.cpp)
  add_executable(kelo-pcm-bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/mic/pcm_bench.cpp)
  target_link_libraries(kelo-pcm-bench PRIVATE kelo_core PkgConfig::KELO_SOXR PkgConfig::KELO_SPEEXDSP)
endif()
