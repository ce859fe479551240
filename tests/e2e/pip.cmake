# Picture-in-picture and screen sharing end to end: WebSocket clients send
# frames to the running program, another picture-in-picture pulls the MJPEG
# camera stand-in; the test reads the overlay-service stand-in's camera
# picture. Fixed ports: the lock.
add_executable(e2e_pip_tests ${CMAKE_CURRENT_LIST_DIR}/pipTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/overlayManager/standInFixture.cpp)
target_include_directories(e2e_pip_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/overlayManager)
target_link_libraries(e2e_pip_tests PRIVATE qv_libs PkgConfig::GIO libjpeg-turbo::turbojpeg GTest::gtest_main
  Threads::Threads)
target_compile_definitions(e2e_pip_tests PRIVATE
  QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
set_target_properties(e2e_pip_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(e2e_pip_tests quillvista parhandclient overlay_service_standin)
gtest_discover_tests(e2e_pip_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 240 RESOURCE_LOCK quillvista_fixed_ports)
