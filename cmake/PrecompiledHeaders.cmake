# Precompiled headers: the heavy, stable headers that most files reach (standalone Asio,
# nlohmann/json, fmt, spdlog, the standard library, and GoogleTest for the tests) are parsed
# once per build instead of once per file. Two headers are made, one for the tests and one
# for everything else, and every target reuses one of them.
#
# GCC takes a precompiled header only when the macros defined on the command line match
# those it was made with (else -Winvalid-pch, which CMake adds, says so and the file is
# parsed as usual), so every target is given the same definitions, and -pthread, which
# defines _REENTRANT.
# ccache caches such files only with -fpch-preprocess and the sloppiness set below.
option(QUORVEL_PRECOMPILED_HEADERS "Precompile the heavy, stable headers" ON)

if(QUORVEL_PRECOMPILED_HEADERS)
  add_compile_options(-fpch-preprocess)
  foreach(language CXX C)
    if(CMAKE_${language}_COMPILER_LAUNCHER MATCHES "ccache$")
      set(CMAKE_${language}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_${language}_COMPILER_LAUNCHER})
    endif()
  endforeach()
endif()

set(QUORVEL_PRECOMPILED_COMMON
  <asio.hpp> <asio/experimental/awaitable_operators.hpp> <nlohmann/json.hpp> <fmt/format.h>
  <fmt/ranges.h> <spdlog/spdlog.h>
  <algorithm> <chrono> <coroutine> <expected> <filesystem> <functional> <map> <memory>
  <optional> <ranges> <span> <string> <string_view> <variant> <vector>)

function(quorvel_precompiled_flags target)
  target_compile_definitions(${target} PRIVATE
    $<TARGET_PROPERTY:quorvel_asio,INTERFACE_COMPILE_DEFINITIONS>
    $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>
    $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_COMPILE_DEFINITIONS>)
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

function(quorvel_collect_targets folder out)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS subfolders)
    quorvel_collect_targets(${subfolder} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every target exists. Tests are the targets quorvel_test made.
function(quorvel_precompile_headers)
  if(NOT QUORVEL_PRECOMPILED_HEADERS)
    return()
  endif()
  add_library(quorvel_precompiled OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled/empty.cpp)
  quorvel_precompiled_flags(quorvel_precompiled)
  target_precompile_headers(quorvel_precompiled PRIVATE ${QUORVEL_PRECOMPILED_COMMON})
  if(QUORVEL_TESTS)
    add_library(quorvel_test_precompiled OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled/empty.cpp)
    quorvel_precompiled_flags(quorvel_test_precompiled)
    target_link_libraries(quorvel_test_precompiled PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(quorvel_test_precompiled PRIVATE
      ${QUORVEL_PRECOMPILED_COMMON} <gtest/gtest.h> <gmock/gmock.h>)
  endif()

  quorvel_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$"
       OR target MATCHES "^quorvel(_test)?_precompiled$")
      continue()
    endif()
    # A header made without the sanitizers is refused by a file built with them
    # (-Winvalid-pch), so sanitized targets in another tree parse their headers as usual.
    get_target_property(sanitized ${target} QUORVEL_SANITIZED)
    if(sanitized AND NOT QUORVEL_SANITIZE)
      continue()
    endif()
    get_target_property(is_test ${target} QUORVEL_TEST)
    quorvel_precompiled_flags(${target})
    if(is_test)
      target_precompile_headers(${target} REUSE_FROM quorvel_test_precompiled)
    else()
      target_precompile_headers(${target} REUSE_FROM quorvel_precompiled)
    endif()
  endforeach()
endfunction()
