# The overlay program's start-up, parameter changes and shutdown.
# The program listens on fixed ports (HTTP API 22430, ...), so every test that
# starts it takes the lock "quillvista_fixed_ports" and such tests run one at a time.
add_executable(e2e_startup_tests ${CMAKE_CURRENT_LIST_DIR}/startupTest.cpp)
target_link_libraries(e2e_startup_tests PRIVATE qv_libs GTest::gtest_main Threads::Threads)
target_compile_definitions(e2e_startup_tests PRIVATE
  QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
set_target_properties(e2e_startup_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(e2e_startup_tests quillvista parhandclient)
gtest_discover_tests(e2e_startup_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 RESOURCE_LOCK quillvista_fixed_ports)
