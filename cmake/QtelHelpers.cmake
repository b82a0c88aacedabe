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
# Compiles a package's tests into an object library called `name`, so that
# target_compile_definitions(), target_include_directories() and
# add_dependencies() on `name` work as on any target. Linking a sanitizer
# build of every package's tests into a program of its own made the build
# slow on few cores, so qtel_add_test_programs() links them into a few
# programs instead: one per top-level directory (base, tarrowind, gustmoor,
# quillgate, tests), per kind (SANDBOX links the test main that moves the
# process into private network and mount namespaces before any thread
# starts) and per set of test properties. CTest still runs every test in a
# process of its own. Test files that share a program must not share names
# outside an anonymous namespace.
function(qtel_test)
  if(NOT QTEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SANDBOX;SERIAL" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_library(${T_NAME} OBJECT ${T_SOURCES})
  target_link_libraries(${T_NAME} PUBLIC ${T_DEPS} GTest::gtest GTest::gmock)
  if(QTEL_PCH)
    qtel_test_pch()
    target_precompile_headers(${T_NAME} REUSE_FROM qtel_test_pch)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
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
  get_property(groups GLOBAL PROPERTY QTEL_TEST_GROUPS)
  if(NOT group IN_LIST groups)
    set_property(GLOBAL APPEND PROPERTY QTEL_TEST_GROUPS ${group})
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

# Links the test programs that qtel_test() collected; called once, at the end
# of the top-level CMakeLists.txt.
function(qtel_add_test_programs)
  if(NOT QTEL_BUILD_TESTS)
    return()
  endif()
  get_property(groups GLOBAL PROPERTY QTEL_TEST_GROUPS)
  foreach(group IN LISTS groups)
    get_property(objects GLOBAL PROPERTY QTEL_TEST_${group}_OBJECTS)
    get_property(sandbox GLOBAL PROPERTY QTEL_TEST_${group}_SANDBOX)
    get_property(serial GLOBAL PROPERTY QTEL_TEST_${group}_SERIAL)
    get_property(timeout GLOBAL PROPERTY QTEL_TEST_${group}_TIMEOUT)
    get_property(labels GLOBAL PROPERTY QTEL_TEST_${group}_LABELS)
    add_executable(${group} ${CMAKE_SOURCE_DIR}/base/testing/empty.cpp)
    if(sandbox)
      target_link_libraries(${group} PRIVATE ${objects} qtel_sandbox_main GTest::gtest GTest::gmock)
    else()
      target_link_libraries(${group} PRIVATE ${objects} GTest::gtest_main GTest::gtest GTest::gmock)
    endif()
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
    gtest_discover_tests(${group} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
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
