# With QTEL_PACKAGE_UNITY, the package libraries of each program (base,
# tarrowind, gustmoor, quillgate) are compiled together in unity batches
# instead of one compilation per package.
#
# Most packages are a library of one or two files, and a compilation of one
# file spends most of its time parsing the same standard, fmt and JSON
# headers: on two cores the package libraries cost about as much as all the
# tests. Here, at the end of the configuration, every plain package library
# of a program gives its sources to one library of that program, built in
# unity batches, and keeps only an empty object and a link to it, so that
# every target_link_libraries() in the package files still means the same.
# A new package is picked up without knowing about this.
#
# A library is left as it is when anything could compile its sources
# differently in another library: compile definitions, options or include
# directories of its own, generated sources, sources with properties of their
# own, anything but C++ sources, or a main() or C symbols of its own (which
# a program gets by linking that library alone). Packages compiled together must not share
# file-local names (anonymous namespace, static) at namespace scope.
#
# The program library links what its packages link outside themselves, so a
# test program that links a package library still finds every symbol the
# batch holding that package needs.
# The tests of a program's packages are compiled together the same way
# (qtel_test() in QtelHelpers.cmake).
option(QTEL_PACKAGE_UNITY "Compile each program's package libraries, and their tests, together in unity batches" OFF)
set(QTEL_PACKAGE_UNITY_BATCH_SIZE 16 CACHE STRING "Package sources per unity compilation with QTEL_PACKAGE_UNITY")
if(QTEL_PACKAGE_UNITY)
  # The test and benchmark frameworks are built for an older C++, whose
  # standard strings are left to the shared C++ library; since C++20 every
  # object of ours holds its own copy of those functions. A program must get
  # them from the shared library, named before everything else: otherwise
  # the first batch of a program's packages that holds a copy is linked in,
  # and with it everything that batch needs, often the whole program.
  add_link_options(-lstdc++)
endif()

function(qtel_package_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qtel_package_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Sets ${out} to the target's sources as absolute paths, or to "" with the
# reason in ${why} when the target must keep its own compilation.
function(qtel_package_sources target out why)
  set(${out} "" PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "STATIC_LIBRARY")
    set(${why} "not a static library" PARENT_SCOPE)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  # What the target would get from its directory anyway.
  foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
    get_property(from_dir DIRECTORY ${dir} PROPERTY ${prop})
    get_property(top DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY ${prop})
    get_target_property(own ${target} ${prop})
    if(NOT own)
      set(own "")
    endif()
    if(prop STREQUAL "INCLUDE_DIRECTORIES")
      list(REMOVE_ITEM own ${CMAKE_SOURCE_DIR})
    endif()
    if(NOT "${own}" STREQUAL "${from_dir}" OR NOT "${from_dir}" STREQUAL "${top}")
      set(${why} "${prop} of its own" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  get_target_property(iface ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(iface)
    list(REMOVE_ITEM iface ${CMAKE_SOURCE_DIR})
    if(iface)
      set(${why} "interface include directories" PARENT_SCOPE)
      return()
    endif()
  endif()
  foreach(prop COMPILE_FEATURES PRECOMPILE_HEADERS PRECOMPILE_HEADERS_REUSE_FROM CXX_STANDARD
          POSITION_INDEPENDENT_CODE INTERPROCEDURAL_OPTIMIZATION CXX_VISIBILITY_PRESET)
    get_target_property(v ${target} ${prop})
    if(v AND NOT (prop STREQUAL "CXX_STANDARD" AND v STREQUAL CMAKE_CXX_STANDARD))
      set(${why} "${prop}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  get_target_property(unity ${target} UNITY_BUILD)
  if(DEFINED CMAKE_UNITY_BUILD AND CMAKE_UNITY_BUILD AND NOT unity)
    set(${why} "unity build turned off" PARENT_SCOPE)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(abs "")
  foreach(s IN LISTS sources)
    if(s MATCHES "\\$<")
      set(${why} "generator expression in its sources" PARENT_SCOPE)
      return()
    endif()
    get_filename_component(a ${s} ABSOLUTE BASE_DIR ${dir})
    get_source_file_property(generated ${a} DIRECTORY ${dir} GENERATED)
    if(generated OR NOT EXISTS ${a})
      set(${why} "generated source ${s}" PARENT_SCOPE)
      return()
    endif()
    if(NOT a MATCHES "\\.(cpp|cc|h|hpp)$")
      set(${why} "source ${s}" PARENT_SCOPE)
      return()
    endif()
    foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION
            UNITY_GROUP HEADER_FILE_ONLY LANGUAGE OBJECT_DEPENDS)
      get_source_file_property(v ${a} DIRECTORY ${dir} ${prop})
      # The language is set on every source once CMake has seen it.
      if(v AND NOT (prop STREQUAL "LANGUAGE" AND v STREQUAL "CXX"))
        set(${why} "${prop} on ${s}" PARENT_SCOPE)
        return()
      endif()
    endforeach()
    # A library that gives a program its main() is chosen by linking it;
    # in a shared archive it would meet the main() of other programs.
    if(a MATCHES "\\.(cpp|cc)$")
      file(STRINGS ${a} mains REGEX "^[ \t]*(extern \"C\"|int[ \t]+main[ \t]*\\()")
      if(mains)
        set(${why} "main() or C symbols in ${s}" PARENT_SCOPE)
        return()
      endif()
    endif()
    list(APPEND abs ${a})
  endforeach()
  if(NOT abs)
    set(${why} "no sources" PARENT_SCOPE)
    return()
  endif()
  set(${out} ${abs} PARENT_SCOPE)
endfunction()

# How many libraries of the project lie below the target on its longest chain
# of links (0: it links none).
function(qtel_package_depth target out)
  get_property(known GLOBAL PROPERTY QTEL_PACKAGE_DEPTH_${target} SET)
  if(known)
    get_property(depth GLOBAL PROPERTY QTEL_PACKAGE_DEPTH_${target})
    set(${out} ${depth} PARENT_SCOPE)
    return()
  endif()
  # Static libraries may link each other in a cycle.
  set_property(GLOBAL PROPERTY QTEL_PACKAGE_DEPTH_${target} 0)
  set(depth 0)
  get_target_property(libs ${target} LINK_LIBRARIES)
  foreach(l IN LISTS libs)
    if(TARGET ${l})
      get_target_property(imported ${l} IMPORTED)
      if(NOT imported)
        qtel_package_depth(${l} d)
        math(EXPR d "${d} + 1")
        if(d GREATER depth)
          set(depth ${d})
        endif()
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY QTEL_PACKAGE_DEPTH_${target} ${depth})
  set(${out} ${depth} PARENT_SCOPE)
endfunction()

function(qtel_package_unity)
  if(NOT QTEL_PACKAGE_UNITY)
    return()
  endif()
  # One empty object stands for the sources of every package that gave them
  # away: a static library needs at least one.
  add_library(qtel_package_stub OBJECT ${CMAKE_SOURCE_DIR}/base/testing/empty.cpp)
  foreach(program base tarrowind gustmoor quillgate)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${program}/CMakeLists.txt)
      continue()
    endif()
    qtel_package_targets(${CMAKE_SOURCE_DIR}/${program} targets)
    # Packages go into the batches in the order of their links, those that
    # link least first: a batch then needs only earlier ones, and a test of
    # a low package links only the few batches below it, not the program.
    set(order "")
    foreach(t IN LISTS targets)
      qtel_package_sources(${t} s why)
      if(s)
        qtel_package_depth(${t} depth)
        string(LENGTH "${depth}" digits)
        while(digits LESS 4)
          string(PREPEND depth 0)
          math(EXPR digits "${digits} + 1")
        endwhile()
        get_target_property(dir ${t} SOURCE_DIR)
        set_property(GLOBAL PROPERTY QTEL_PACKAGE_SOURCES_${t} ${s})
        list(APPEND order "${depth}|${dir}|${t}")
      elseif(QTEL_PACKAGE_UNITY_VERBOSE)
        message(STATUS "${t}: compiled on its own (${why})")
      endif()
    endforeach()
    list(SORT order)
    set(members "")
    set(sources "")
    foreach(entry IN LISTS order)
      string(REGEX REPLACE ".*\\|" "" t "${entry}")
      get_property(s GLOBAL PROPERTY QTEL_PACKAGE_SOURCES_${t})
      list(APPEND members ${t})
      list(APPEND sources ${s})
      if(QTEL_PACKAGE_UNITY_VERBOSE)
        message(STATUS "${entry}")
      endif()
    endforeach()
    list(LENGTH members n)
    if(n LESS 2)
      continue()
    endif()
    set(deps "")
    foreach(t IN LISTS members)
      get_target_property(l ${t} LINK_LIBRARIES)
      if(l)
        list(APPEND deps ${l})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES deps)
    list(REMOVE_ITEM deps ${members})
    set(lib qtel_${program}_packages)
    add_library(${lib} STATIC ${sources})
    set_target_properties(${lib} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QTEL_PACKAGE_UNITY_BATCH_SIZE})
    target_include_directories(${lib} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} PRIVATE ${deps})
    foreach(t IN LISTS members)
      set_property(TARGET ${t} PROPERTY SOURCES $<TARGET_OBJECTS:qtel_package_stub>)
      set_property(TARGET ${t} PROPERTY LINKER_LANGUAGE CXX)
      target_link_libraries(${t} PUBLIC ${lib})
    endforeach()
    message(STATUS "${lib}: ${n} package libraries compiled together")
  endforeach()
endfunction()
