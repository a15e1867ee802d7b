# vexa_test(<name> SOURCES ... LIBS ... [LABELS <one label>] [ENVIRONMENT <one VAR=value>])
# Test discovery at test time flattens lists, so a second label or variable would become a property name.
# One test program per folder; ctest sees each GoogleTest case.
function(vexa_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VEXA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VEXA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()

# vexa_bench(<name> SOURCES ... LIBS ...): Google Benchmark programs, built but never run by ctest.
function(vexa_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_compile_definitions(${name} PRIVATE
    VEXA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VEXA_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()
