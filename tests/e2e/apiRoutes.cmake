# The HTTP API's routes on the running program, with curl; the program starts
# its media server for the live-view alias. Fixed ports: the lock.
add_executable(e2e_api_routes_tests ${CMAKE_CURRENT_LIST_DIR}/apiRoutesTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/overlayManager/standInFixture.cpp)
target_include_directories(e2e_api_routes_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/overlayManager)
target_link_libraries(e2e_api_routes_tests PRIVATE qv_libs PkgConfig::GIO GTest::gtest_main Threads::Threads)
target_compile_definitions(e2e_api_routes_tests PRIVATE
  QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
set_target_properties(e2e_api_routes_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(e2e_api_routes_tests quillvista quillvista_tn parhandclient overlay_service_standin)
gtest_discover_tests(e2e_api_routes_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 180 RESOURCE_LOCK quillvista_fixed_ports)
