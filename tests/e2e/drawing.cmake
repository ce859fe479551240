# The drawing API end to end: a python drawing client on the program's
# WebSocket port draws, uploads and shows pictures; the test reads the
# overlay-service stand-in's camera picture. Fixed ports: the lock.
add_executable(e2e_drawing_tests ${CMAKE_CURRENT_LIST_DIR}/drawingTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/overlayManager/standInFixture.cpp)
target_include_directories(e2e_drawing_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/overlayManager)
target_link_libraries(e2e_drawing_tests PRIVATE qv_libs PkgConfig::GIO GTest::gtest_main Threads::Threads)
target_compile_definitions(e2e_drawing_tests PRIVATE
  QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
set_target_properties(e2e_drawing_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(e2e_drawing_tests quillvista parhandclient overlay_service_standin)
gtest_discover_tests(e2e_drawing_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 180 RESOURCE_LOCK quillvista_fixed_ports)
