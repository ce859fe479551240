# Services end to end: the real program on a private system bus with the
# overlay-service stand-in; the services document goes in over the HTTP API
# and the test reads the composited camera picture. The program listens on
# fixed ports, so it takes the lock "quillvista_fixed_ports".
add_executable(e2e_services_tests ${CMAKE_CURRENT_LIST_DIR}/servicesTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/infoTickerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/weatherPanelsTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/overlayManager/standInFixture.cpp)
target_include_directories(e2e_services_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/overlayManager)
target_link_libraries(e2e_services_tests PRIVATE qv_libs PkgConfig::GIO GTest::gtest_main Threads::Threads)
target_compile_definitions(e2e_services_tests PRIVATE
  QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
set_target_properties(e2e_services_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(e2e_services_tests quillvista parhandclient overlay_service_standin axevent_send
  weather_icon_files)
gtest_discover_tests(e2e_services_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 180 RESOURCE_LOCK quillvista_fixed_ports)
