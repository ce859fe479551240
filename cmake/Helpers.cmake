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
# One GoogleTest executable, registered case by case with CTest. The label
# "asan" puts the suite into the AddressSanitizer + UBSan run (qv_asan_suite).
# LOCK names a
# CTest resource lock: suites that start the overlay program share
# "quillvista_fixed_ports", since it and the media server it starts listen on
# fixed ports.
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
  # Only properties with a value: the list is expanded unquoted, and an empty
  # LABELS would swallow the next property name as its value.
  set(_props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND _props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_LOCK)
    list(APPEND _props RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  if("asan" IN_LIST ARG_LABELS)
    qv_asan_suite(${name})
  endif()
endfunction()

# qv_asan_suite(<test executable>)
# The suite also runs in the AddressSanitizer + UBSan build of `make sanitize`,
# which builds only the target "asan_suites" and runs the CTest label "asan".
# qv_add_gtest(... LABELS asan) calls this; a suite registered by hand gives
# its tests the label "asan" and calls this.
function(qv_asan_suite target)
  add_dependencies(asan_suites ${target})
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

# tv_parser_fuzz(<file base name> SOURCES <parser sources> [LIBS <libraries>])
# From any tests folder, for <name>.cpp there (which includes "support/fuzzSeeds.h"
# and defines the seeds from the folder's case table).
# With -DFUZZ=ON (clang): a libFuzzer target "tv_<name>" whose parser sources
# are compiled into it with coverage, ASan and UBSan, and a CTest test
# "tv_<name>.run" (label "fuzz") that writes the case table as seed corpus and
# fuzzes for TV_FUZZ_SECONDS; `make fuzz` builds only these targets (target
# "fuzz_targets"). Without FUZZ: a GoogleTest that runs every seed through the
# same target once, also under the sanitizer build (label "asan"). LIBS
# (default tv_libs) are linked to both; the seed test finds the parser in them,
# the fuzz target compiles its sources itself.
set(TV_FUZZ_SECONDS 30 CACHE STRING "Seconds each parser fuzz target runs under CTest (label fuzz)")

function(tv_parser_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LIBS)
    set(ARG_LIBS tv_libs)
  endif()
  set(target tv_${name})
  if(FUZZ)
    add_executable(${target} ${name}.cpp ${ARG_SOURCES})
    target_compile_definitions(${target} PRIVATE TV_FUZZ_WITH_LIBFUZZER QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    set(dir ${CMAKE_BINARY_DIR}/fuzz/${target}.work)
    add_test(NAME ${target}.run COMMAND sh -c
      "rm -rf '${dir}' && mkdir -p '${dir}/seeds' '${dir}/corpus' && \
TV_FUZZ_WRITE_SEEDS='${dir}/seeds' '$<TARGET_FILE:${target}>' && \
'$<TARGET_FILE:${target}>' -max_total_time=${TV_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 \
-max_len=70000 -print_final_stats=1 -artifact_prefix='${dir}/' '${dir}/corpus' '${dir}/seeds'")
    math(EXPR timeout "${TV_FUZZ_SECONDS} + 120")
    set_tests_properties(${target}.run PROPERTIES LABELS fuzz TIMEOUT ${timeout})
    add_dependencies(fuzz_targets ${target})
  else()
    qv_add_gtest(${target}_seeds SOURCES ${name}.cpp LIBS ${ARG_LIBS} LABELS asan)
    target_include_directories(${target}_seeds PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${target}_seeds PRIVATE TV_FUZZ_NAME=${name})
  endif()
endfunction()
