# Adds every listed directory that has a CMakeLists.txt, and below a program
# directory every package directory that has one, so that a new package is
# picked up by creating its CMakeLists.txt alone.
function(qtel_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds, in a stable order, every directory below the current one (recursively)
# that has a CMakeLists.txt and is not itself below such a directory.
function(qtel_add_package_dirs)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  set(added "")
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    set(nested FALSE)
    foreach(a IN LISTS added)
      string(FIND "${d}/" "${a}/" pos)
      if(pos EQUAL 0)
        set(nested TRUE)
      endif()
    endforeach()
    if(NOT nested)
      add_subdirectory(${d})
      list(APPEND added ${d})
    endif()
  endforeach()
endfunction()

# qtel_test(NAME name SOURCES a_test.cpp ... DEPS lib ... [SANDBOX] [SERIAL] [TIMEOUT s] [LABELS l ...])
# One test program per package, called `name`. SANDBOX links the test main
# that moves the process into private network and mount namespaces before
# any thread starts.
#
# With QTEL_TEST_GROUPS the package's tests become an object library called
# `name` instead (target_compile_definitions(), target_include_directories()
# and add_dependencies() on it work the same), and qtel_add_test_programs()
# links them into a few programs: one per top-level directory (base,
# tarrowind, gustmoor, quillgate, tests), kind and set of test properties.
# That saves most test links, but CTest starts every test in a process of
# its own, and a process of a large sanitizer program takes far longer to
# start: with lld the links are cheap and the start-ups cost more than they
# save, so it is off by default. Test files that share a program must not
# share names outside an anonymous namespace.
#
# Test programs are linked as position-dependent executables: loading a
# sanitizer build of one spent most of its start-up on relative relocations,
# paid again by every test.
function(qtel_test)
  if(NOT QTEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SANDBOX;SERIAL" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT QTEL_TEST_GROUPS)
    add_executable(${T_NAME} ${T_SOURCES})
    qtel_test_link(${T_NAME} "${T_SANDBOX}" ${T_DEPS})
    if(QTEL_PCH)
      qtel_test_pch()
      target_precompile_headers(${T_NAME} REUSE_FROM qtel_test_pch)
    endif()
    qtel_test_discover(${T_NAME} "${T_TIMEOUT}" "${T_SERIAL}" "${T_LABELS}")
    return()
  endif()
  add_library(${T_NAME} OBJECT ${T_SOURCES})
  target_link_libraries(${T_NAME} PUBLIC ${T_DEPS} GTest::gtest GTest::gmock)
  if(QTEL_PCH)
    qtel_test_pch()
    target_precompile_headers(${T_NAME} REUSE_FROM qtel_test_pch)
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" program "${rel}")
  if(program STREQUAL "")
    set(program qtel)
  endif()
  set(group ${program})
  if(T_SANDBOX)
    string(APPEND group _sandbox)
  endif()
  if(T_SERIAL)
    string(APPEND group _serial)
  endif()
  if(NOT T_TIMEOUT EQUAL 300)
    string(APPEND group _timeout${T_TIMEOUT})
  endif()
  if(T_LABELS)
    string(JOIN _ labels ${T_LABELS})
    string(MAKE_C_IDENTIFIER "${labels}" labels)
    string(APPEND group _${labels})
  endif()
  string(APPEND group _tests)
  get_property(groups GLOBAL PROPERTY QTEL_TEST_PROGRAM_LIST)
  if(NOT group IN_LIST groups)
    set_property(GLOBAL APPEND PROPERTY QTEL_TEST_PROGRAM_LIST ${group})
    set_property(GLOBAL PROPERTY QTEL_TEST_${group}_SANDBOX ${T_SANDBOX})
    set_property(GLOBAL PROPERTY QTEL_TEST_${group}_SERIAL ${T_SERIAL})
    set_property(GLOBAL PROPERTY QTEL_TEST_${group}_TIMEOUT ${T_TIMEOUT})
    set_property(GLOBAL PROPERTY QTEL_TEST_${group}_LABELS "${T_LABELS}")
  endif()
  set_property(GLOBAL APPEND PROPERTY QTEL_TEST_${group}_OBJECTS ${T_NAME})
endfunction()

# The headers every test file parses, precompiled once for all of them.
function(qtel_test_pch)
  if(TARGET qtel_test_pch)
    return()
  endif()
  add_library(qtel_test_pch OBJECT ${CMAKE_SOURCE_DIR}/base/testing/empty.cpp)
  target_link_libraries(qtel_test_pch PUBLIC GTest::gtest GTest::gmock fmt::fmt nlohmann_json::nlohmann_json
    Threads::Threads)
  target_precompile_headers(qtel_test_pch PRIVATE
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <thread> <vector>
    <fmt/format.h> <nlohmann/json.hpp> <gtest/gtest.h>)
endfunction()

function(qtel_test_link target sandbox)
  if(sandbox)
    target_link_libraries(${target} PRIVATE ${ARGN} qtel_sandbox_main GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest_main GTest::gtest GTest::gmock)
  endif()
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

function(qtel_test_discover target timeout serial labels)
  # The source and build directories are compiled into the test support
  # library; a list-valued ENVIRONMENT would be split on its way through
  # gtest_discover_tests.
  set(props TIMEOUT ${timeout})
  if(serial)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()

# Links the test programs that qtel_test() collected with QTEL_TEST_GROUPS;
# called once, at the end of the top-level CMakeLists.txt.
function(qtel_add_test_programs)
  if(NOT QTEL_BUILD_TESTS OR NOT QTEL_TEST_GROUPS)
    return()
  endif()
  get_property(groups GLOBAL PROPERTY QTEL_TEST_PROGRAM_LIST)
  foreach(group IN LISTS groups)
    get_property(objects GLOBAL PROPERTY QTEL_TEST_${group}_OBJECTS)
    get_property(sandbox GLOBAL PROPERTY QTEL_TEST_${group}_SANDBOX)
    get_property(serial GLOBAL PROPERTY QTEL_TEST_${group}_SERIAL)
    get_property(timeout GLOBAL PROPERTY QTEL_TEST_${group}_TIMEOUT)
    get_property(labels GLOBAL PROPERTY QTEL_TEST_${group}_LABELS)
    add_executable(${group} ${CMAKE_SOURCE_DIR}/base/testing/empty.cpp)
    qtel_test_link(${group} "${sandbox}" ${objects})
    qtel_test_discover(${group} "${timeout}" "${serial}" "${labels}")
  endforeach()
endfunction()

# qtel_bench(NAME name SOURCES ... DEPS ...)
function(qtel_bench)
  if(NOT QTEL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark CONFIG REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()

# qtel_fuzz_group(NAME group TARGETS t ... DEPS lib ...)
# Fuzz targets, each registered (base/fuzz/fuzz.h) in <t>.cpp of the current
# directory. One program, <group>_fuzz_replay, holds all of them and replays
# each target's seeds as the test fuzz_seeds_<t>; with QTEL_FUZZ (clang,
# scripts/fuzz.sh) each target also gets its libFuzzer program <t>_fuzzer.
option(QTEL_FUZZ "Build the libFuzzer programs (clang only)" OFF)
function(qtel_fuzz_group)
  if(NOT QTEL_BUILD_TESTS AND NOT QTEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME" "TARGETS;DEPS" ${ARGN})
  set(sources "")
  foreach(t IN LISTS F_TARGETS)
    list(APPEND sources ${t}.cpp)
  endforeach()
  set(replay ${F_NAME}_fuzz_replay)
  add_executable(${replay} ${CMAKE_SOURCE_DIR}/base/fuzz/replay_main.cpp ${sources})
  target_link_libraries(${replay} PRIVATE base_fuzz ${F_DEPS})
  target_compile_definitions(${replay} PRIVATE QTEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(QTEL_BUILD_TESTS)
    foreach(t IN LISTS F_TARGETS)
      add_test(NAME fuzz_seeds_${t} COMMAND ${replay} ${t})
      set_tests_properties(fuzz_seeds_${t} PROPERTIES TIMEOUT 300 LABELS fuzz)
    endforeach()
  endif()
  if(QTEL_FUZZ)
    foreach(t IN LISTS F_TARGETS)
      add_executable(${t}_fuzzer ${CMAKE_SOURCE_DIR}/base/fuzz/fuzzer_main.cpp ${t}.cpp)
      target_link_libraries(${t}_fuzzer PRIVATE base_fuzz ${F_DEPS})
      target_compile_definitions(${t}_fuzzer PRIVATE QTEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
      target_link_options(${t}_fuzzer PRIVATE -fsanitize=fuzzer)
    endforeach()
  endif()
endfunction()
