# The program's WebSocket server end to end: tokens from the HTTP API, event
# clients following service starts and stops. The program listens on fixed
# ports (HTTP API 22430, WebSocket 22431), so the suite takes the lock.
add_executable(e2e_ws_events_tests ${CMAKE_CURRENT_LIST_DIR}/wsEventsTest.cpp)
target_link_libraries(e2e_ws_events_tests PRIVATE qv_libs GTest::gtest_main Threads::Threads)
target_compile_definitions(e2e_ws_events_tests PRIVATE
  QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
set_target_properties(e2e_ws_events_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(e2e_ws_events_tests quillvista parhandclient)
gtest_discover_tests(e2e_ws_events_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 180 RESOURCE_LOCK quillvista_fixed_ports)
