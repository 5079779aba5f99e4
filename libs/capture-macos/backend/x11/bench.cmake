# bench_x11_capture: a 1920x1080 window captured through the backend against plain XGetImage
# of the same window. It needs a display of its own: testing/with-display build/bench/...
if(TARGET benchmark::benchmark AND TARGET capture_macos_x11 AND NOT TARGET bench_x11_capture)
  add_executable(bench_x11_capture ${PROJECT_SOURCE_DIR}/bench/x11_capture_bench.cpp)
  target_link_libraries(bench_x11_capture PRIVATE
    capture_macos_x11 PkgConfig::VELOTRA_XLIBS benchmark::benchmark)
  set_target_properties(bench_x11_capture PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  velotra_warnings(bench_x11_capture)
endif()
