# vexa_test(<name> SOURCES ... LIBS ... [LABELS <one label>] [ENVIRONMENT <one VAR=value>] [TIMEOUT <s>]
#           [SERIAL] [ALONE] [RESOURCE <name>] [DEPENDS <target> ...])
# Test discovery at test time flattens lists, so a second label or variable would become a property name.
# One test program per folder; ctest sees each GoogleTest case. SERIAL: for windows that would share the
# test display's pointer, focus or clipboard with every other program; each case gets a display of its own.
# RESOURCE: a thing of the test machine the cases change (the dummy Xorg's outputs): ctest runs no two
# cases that name it at once. ALONE: cases that only a quiet machine runs reliably run after the others, one
# at a time.
function(vexa_test name)
  cmake_parse_arguments(T "SERIAL;ALONE" "TIMEOUT;RESOURCE" "SOURCES;LIBS;LABELS;ENVIRONMENT;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The tree's folders are found at run time (base/testing/build_tree.h): no clone's path is compiled in, so
  # every clone compiles the same commands and shares the compiler cache.
  target_link_libraries(${name} PRIVATE ${T_LIBS} vexa_base_testing GTest::gmock GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  # An empty value would take the next property's name as its own: the environment goes last.
  # SERIAL programs run each case on an X display of its own, so they need not run alone.
  if(T_SERIAL)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/own-display)
  endif()
  set(lock)
  if(T_RESOURCE)
    set(lock RESOURCE_LOCK ${T_RESOURCE})
  endif()
  if(T_ALONE)
    list(APPEND lock RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${lock} ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()

# vexa_bench(<name> SOURCES ... LIBS ...): Google Benchmark programs, built but never run by ctest.
function(vexa_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} vexa_base_testing benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# vexa_headers(<target> <folder> [<folder> ...]): the target publishes the headers directly inside
# src/<folder> (not those of its subfolders) as "<folder>/<name>.h", through a folder of its own under
# build/include. A target thus sees only the headers of itself and of what it links, so an include of a
# layer it does not link fails to compile.
function(vexa_headers target)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  foreach(folder IN LISTS ARGN)
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.h)
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(header IN LISTS headers)
      get_filename_component(name ${header} NAME)
      if(NOT IS_SYMLINK ${root}/${folder}/${name})
        file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
      endif()
    endforeach()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
