# Desktop notices (the toast layer in src/desktop) go to the desktop
# notification service through libnotify.
pkg_check_modules(KELO_NOTIFY REQUIRED IMPORTED_TARGET libnotify)
target_link_libraries(kelo_core PUBLIC PkgConfig::KELO_NOTIFY)
