# Adds every direct sub-folder of the current folder that has a CMakeLists.txt,
# so a new folder needs no edit of its parent.
macro(qv_add_subdirs)
  file(GLOB _qv_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _qv_children)
  foreach(_qv_child IN LISTS _qv_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_qv_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_qv_child}/CMakeLists.txt)
      add_subdirectory(${_qv_child})
    endif()
  endforeach()
endmacro()

# qv_add_gtest(<name> SOURCES a.cpp b.cpp LIBS lib1 lib2 [TIMEOUT s] [LABELS ...] [LOCK name])
# One GoogleTest executable, registered case by case with CTest. LOCK names a
# CTest resource lock: suites that start the real programs share
# "quillvista_fixed_ports", since the programs use fixed ports and the overlay
# program ends every media server by name.
# QV_SOURCE_DIR and QV_BINARY_DIR let tests find scripts, fixtures and build/bin.
function(qv_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT;LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(_props TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  if(ARG_LOCK)
    list(APPEND _props RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()

# qv_folder_library(<name> [EXCLUDE a.cpp ...] [LIBS ...] [INCLUDE_ROOT dir])
# A static library of every .c/.cpp in the current folder (not sub-folders).
# Programs and tests link the whole set through qv_libs / tv_libs, which wrap
# the folder libraries in one link group, so folders may call each other freely.
function(qv_folder_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LIBS;INCLUDE_ROOT" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(_ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_ex})
  endforeach()
  if(NOT _srcs)
    # A folder whose first source has not landed yet still gives a library.
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_empty} "namespace { [[maybe_unused]] int ${name}_empty; }\n")
    set(_srcs ${_empty})
  endif()
  add_library(${name} STATIC ${_srcs})
  if(ARG_INCLUDE_ROOT)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE_ROOT})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()
