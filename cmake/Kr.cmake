# Helpers that keep each module's CMakeLists.txt to a line or two.

# Build cost: CI builds on two cores, and a unit spends much of its time on
# the headers and templates every unit instantiates again. Each library and
# test binary therefore compiles KR_UNITY_BATCH of its .cpp files as one unit
# (0 or 1 turns it off), so helpers in an anonymous namespace need names that
# are unique within their module's library or test binary. Generated sources
# stay out of the batches (SKIP_UNITY_BUILD_INCLUSION where they are added).
set(KR_UNITY_BATCH 8 CACHE STRING "Sources per unity unit of a library or test binary (0 or 1: no unity build)")

# kr_build_cost(<target>): the unity batches of one library or test target.
function(kr_build_cost target)
  if(KR_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KR_UNITY_BATCH}
                          UNITY_BUILD_MODE BATCH)
    # In a batch every .cpp but the first counts as an included file, so GCC
    # takes a class of one .cpp holding a type of its anonymous namespace for
    # a header's class that other units could see; within one unit it is not.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# kr_library(<name> [DEPS <targets/libs>...] [PRIVATE_DEPS <targets/libs>...])
# One static library per src/<name>/ directory, built from every .cpp in it.
function(kr_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(kr_${name} STATIC ${srcs})
  target_include_directories(kr_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kr_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  kr_build_cost(kr_${name})
  if(KR_FUZZ)
    kr_fuzz_rename(kr_${name})
  endif()
endfunction()

# Every test of a sanitizer binary as a process of its own spends most of its
# CPU time starting: registering ASan's globals, scanning for leaks at exit.
# So ctest runs each GoogleTest suite in one process (<module>.<Suite>, see
# cmake/KrTestSuites.cmake); OFF registers every test alone
# (<module>.<Suite>.<Test>), for running one by name.
option(KR_TEST_SUITES "One ctest test per GoogleTest suite (OFF: one per test)" ON)

# kr_test(<module> LABEL <unit|integration> [DEPS ...])
# One GoogleTest executable per tests/<module>/ directory, registered with CTest.
function(kr_test module)
  cmake_parse_arguments(A "" "LABEL" "DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${module} ${srcs})
  target_include_directories(test_${module} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  # kr_heap: a release build's tests run on the program's allocator.
  target_link_libraries(test_${module} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock kr_heap)
  target_compile_definitions(test_${module} PRIVATE KR_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
  # Test code is compile-bound, not run-bound: unoptimised with line tables
  # halves its build time on small CI machines.
  if(KR_SANITIZE)
    target_compile_options(test_${module} PRIVATE -O0 -g1)
  endif()
  kr_build_cost(test_${module})
  if(KR_TEST_SUITES)
    set(include ${CMAKE_CURRENT_BINARY_DIR}/test_${module}_suites.cmake)
    file(GENERATE OUTPUT ${include} CONTENT
"set(KR_SUITES_BINARY \"$<TARGET_FILE:test_${module}>\")
set(KR_SUITES_MODULE ${module})
set(KR_SUITES_LABEL ${A_LABEL})
set(KR_SUITES_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")
set(KR_SUITES_CACHE \"${CMAKE_CURRENT_BINARY_DIR}/test_${module}_suites.txt\")
include(\"${PROJECT_SOURCE_DIR}/cmake/KrTestSuites.cmake\")
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
  else()
    gtest_discover_tests(test_${module}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${A_LABEL}
      TEST_PREFIX "${module}.")
  endif()
endfunction()
