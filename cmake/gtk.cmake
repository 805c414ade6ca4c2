# The GTK host: a static library linked into the program when KELO_GTK is on.
# Its test program (tests/gtk) gets the library, the program's path, a
# library its tray tests load into the program, and KELO_HAVE_GTK once every
# target exists; without the host the tests skip.
if(KELO_GTK)
  pkg_check_modules(KELO_GTK_DEPS REQUIRED IMPORTED_TARGET
    gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
  file(GLOB KELO_HOST_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/gtk/*.cpp)
  add_library(kelo_host_gtk STATIC ${KELO_HOST_GTK_SOURCES})
  target_link_libraries(kelo_host_gtk PUBLIC kelo_core PkgConfig::KELO_GTK_DEPS)
endif()

function(kelo_gtk_wire_tests)
  if(TARGET test_gtk AND TARGET kelo_host_gtk)
    find_package(X11 REQUIRED)
    target_link_libraries(test_gtk PRIVATE kelo_host_gtk X11::X11 X11::Xtst)
    target_compile_definitions(test_gtk PRIVATE KELO_HAVE_GTK=1
      KELO_DESKTOP_PATH="$<TARGET_FILE:kelo_agent_desktop>"
      KELO_BUILD_DIR="${CMAKE_BINARY_DIR}")
    add_dependencies(test_gtk kelo_agent_desktop)
    # What a tray test loads into the program to make the indicator library
    # lose its first icon (see the file's head).
    add_library(kelo_tray_lost_preload MODULE ${CMAKE_SOURCE_DIR}/tests/gtk/tray_lost_preload.c)
    target_link_libraries(kelo_tray_lost_preload PRIVATE PkgConfig::KELO_GTK_DEPS ${CMAKE_DL_LIBS})
    target_compile_definitions(test_gtk PRIVATE KELO_TRAY_LOST_PRELOAD="$<TARGET_FILE:kelo_tray_lost_preload>")
    add_dependencies(test_gtk kelo_tray_lost_preload)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kelo_gtk_wire_tests)
