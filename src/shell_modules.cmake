# The application shell's modules of the app library: start-up, setup, permission commands
# (lib), the status item and quit guard (menu_bar), lifecycle telemetry.
include(${PROJECT_SOURCE_DIR}/config/config.cmake)

target_sources(velotra_desktop_lib PRIVATE
  lib/run.cpp
  lib/dispatch.cpp
  lib/permissions.cpp
  lib/command_args.cpp
  lib/commands.cpp
  lib/task_runtime.cpp
  cloud/cloud_error.cpp
  menu_bar/status_item.cpp
  menu_bar/quit_guard.cpp
  telemetry/telemetry.cpp)
target_include_directories(velotra_desktop_lib PUBLIC ${VELOTRA_CONFIG_DIR})
find_package(Boost 1.81 REQUIRED CONFIG)
target_link_libraries(velotra_desktop_lib PUBLIC shell capture_macos_x11 PkgConfig::SPNG Boost::headers)
velotra_embed(velotra_desktop_lib tray_icon_png ${PROJECT_SOURCE_DIR}/config/icons/tray-icon.png)
velotra_embed(velotra_desktop_lib app_icon_png ${PROJECT_SOURCE_DIR}/config/icons/app-icon.png)
add_subdirectory(page)
target_link_libraries(velotra_desktop_lib PUBLIC velotra_page)

velotra_test(velotra_shell_modules_test
  SOURCES
    menu_bar/menu_bar_test.cpp
    lib/lib_test.cpp
    lib/commands_test.cpp
    lib/dispatch_test.cpp
    telemetry/telemetry_test.cpp
  DEPS velotra_desktop_lib shell_testing capture_macos_testing platform_testing)
