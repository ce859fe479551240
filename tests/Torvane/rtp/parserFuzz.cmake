# tv_parser_fuzz(<file base name> SOURCES <parser sources>)
# With -DFUZZ=ON (clang): a libFuzzer target "tv_<name>" whose parser sources
# are compiled into it with coverage, ASan and UBSan, and a CTest test
# "tv_<name>.run" (label "fuzz") that writes the case table as seed corpus and
# fuzzes for TV_FUZZ_SECONDS. Without FUZZ: a GoogleTest that runs every seed
# through the same target once.
set(TV_FUZZ_SECONDS 30 CACHE STRING "Seconds each parser fuzz target runs under CTest (label fuzz)")

function(tv_parser_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  set(target tv_${name})
  if(FUZZ)
    add_executable(${target} ${name}.cpp ${ARG_SOURCES})
    target_compile_definitions(${target} PRIVATE TV_FUZZ_WITH_LIBFUZZER QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${target} PRIVATE tv_libs)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    set(dir ${CMAKE_BINARY_DIR}/fuzz/${target}.work)
    add_test(NAME ${target}.run COMMAND sh -c
      "rm -rf '${dir}' && mkdir -p '${dir}/seeds' '${dir}/corpus' && \
TV_FUZZ_WRITE_SEEDS='${dir}/seeds' '$<TARGET_FILE:${target}>' && \
'$<TARGET_FILE:${target}>' -max_total_time=${TV_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 \
-max_len=70000 -print_final_stats=1 -artifact_prefix='${dir}/' '${dir}/corpus' '${dir}/seeds'")
    math(EXPR timeout "${TV_FUZZ_SECONDS} + 120")
    set_tests_properties(${target}.run PROPERTIES LABELS fuzz TIMEOUT ${timeout})
  else()
    qv_add_gtest(${target}_seeds SOURCES ${name}.cpp LIBS tv_libs)
  endif()
endfunction()
