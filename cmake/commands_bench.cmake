# The end-to-end command benchmark (run by hand, see bench/commands).
add_executable(command_e2e EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/commands/command_e2e.cpp)
target_link_libraries(command_e2e PRIVATE kelo_core)
