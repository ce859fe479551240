# scripts/run (make run) ended as a process group. The run starts the program,
# which listens on fixed ports and starts the media server on its fixed ports, so the test
# takes the lock "quillvista_fixed_ports".
add_executable(e2e_run_script_tests ${CMAKE_CURRENT_LIST_DIR}/runScriptTest.cpp)
target_link_libraries(e2e_run_script_tests PRIVATE GTest::gtest_main Threads::Threads)
target_compile_definitions(e2e_run_script_tests PRIVATE
  QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
set_target_properties(e2e_run_script_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(e2e_run_script_tests quillvista quillvista_tn parhandclient overlay_service_standin axevent_send)
gtest_discover_tests(e2e_run_script_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 RESOURCE_LOCK quillvista_fixed_ports)
