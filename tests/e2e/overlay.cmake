# Pictures through the real bus: the overlay manager shows images on the
# overlay-service stand-in (private dbus-daemon) and the test reads them back
# from the composited camera PNG.
add_executable(e2e_overlay_tests ${CMAKE_CURRENT_LIST_DIR}/overlayTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/overlayManager/standInFixture.cpp)
target_include_directories(e2e_overlay_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/overlayManager)
target_link_libraries(e2e_overlay_tests PRIVATE qv_libs PkgConfig::GIO GTest::gtest_main Threads::Threads)
target_compile_definitions(e2e_overlay_tests PRIVATE
  QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
set_target_properties(e2e_overlay_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(e2e_overlay_tests overlay_service_standin)
gtest_discover_tests(e2e_overlay_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
