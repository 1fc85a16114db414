# quorvel_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT s] [WRAPPER script])
# One GoogleTest executable per call, its cases registered with CTest. A WRAPPER runs the
# executable for the listing and for each case (for example in namespaces of its own).
if(QUORVEL_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(quorvel_test name)
  if(NOT QUORVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;WRAPPER" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES QUORVEL_TEST ON)
  if(ARG_WRAPPER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_WRAPPER})
  endif()
  # Listing runs each binary at build time: a sanitizer build linked against WebKit took
  # over a minute to start and exit on a loaded machine.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 300
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
