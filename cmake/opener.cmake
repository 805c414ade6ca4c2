# The desktop opener asks the file manager over D-Bus (GIO's GDBus).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(kelo_core PUBLIC PkgConfig::GIO)
