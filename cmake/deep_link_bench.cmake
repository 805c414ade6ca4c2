# A second launch's deep link handed over the instance socket: what it costs
# the hand-over's thread and the main thread (run by hand: bench_deep_link).
add_executable(bench_deep_link EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/deep_link_bench.cpp)
target_link_libraries(bench_deep_link PRIVATE kelo_core)
