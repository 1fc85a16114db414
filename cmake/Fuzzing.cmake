# quorvel_fuzzer(<name> SOURCES <fuzz target + instrumented sources...> LIBS <targets...>
#                SEEDS <seed folder> [SMOKE_RUNS n])
# A libFuzzer executable built with g++ (see fuzzing/trace_pc_counters.cpp), AddressSanitizer
# and UBSan, plus a CTest smoke run of SMOKE_RUNS inputs from its seeds. The long runs
# belong to scripts/bench, which reads the seed folder from <name>.seeds in the build
# tree. Skipped when clang's libFuzzer runtime is not installed.
#
# quorvel_fuzz_objects(<name> SOURCES <instrumented sources...> LIBS <targets...>
#                      [INCLUDES <folders...>])
# Library sources instrumented once for every fuzz target of a folder that reaches them:
# those targets name <name> in their LIBS instead of compiling the sources again.
find_file(QUORVEL_LIBFUZZER libclang_rt.fuzzer-x86_64.a
  PATHS /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux /usr/lib/llvm-14/lib/clang/14/lib/linux
  NO_DEFAULT_PATH)

function(quorvel_fuzz_instrument target)
  target_compile_options(${target} PRIVATE -fsanitize-coverage=trace-pc,trace-cmp
                                           ${QUORVEL_SANITIZER_COMPILE_FLAGS})
  # Built with the sanitizers in every tree: the precompiled headers fit them only where
  # the whole tree is (cmake/PrecompiledHeaders.cmake).
  set_target_properties(${target} PROPERTIES QUORVEL_SANITIZED ON)
  # At -O3 GCC 12 reports uninitialised reads and overlapping copies in the sanitizers'
  # instrumented code that are not there; libFuzzer's own advice is -O1 for fuzzing.
  if(NOT QUORVEL_SANITIZE)
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

function(quorvel_fuzz_objects name)
  if(NOT QUORVEL_LIBFUZZER)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  quorvel_fuzz_instrument(${name})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

function(quorvel_fuzzer name)
  if(NOT QUORVEL_LIBFUZZER)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS;SMOKE_RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SMOKE_RUNS)
    set(ARG_SMOKE_RUNS 5000)
  endif()
  if(NOT TARGET quorvel_fuzz_counters)
    # Not instrumented itself: it is what the instrumentation calls.
    add_library(quorvel_fuzz_counters STATIC ${PROJECT_SOURCE_DIR}/cmake/fuzzing/trace_pc_counters.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  quorvel_fuzz_instrument(${name})
  target_link_options(${name} PRIVATE ${QUORVEL_SANITIZER_LINK_FLAGS}
                                      -Wl,--wrap=__sanitizer_cov_trace_pc)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quorvel_fuzz_counters ${QUORVEL_LIBFUZZER})
  # scripts/bench finds each target's seed folder beside the executable.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.seeds "${ARG_SEEDS}\n")
  if(QUORVEL_TESTS)
    # New inputs go to the build tree's corpus; the seed folder is only read.
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME ${name}_smoke
      COMMAND ${name} -runs=${ARG_SMOKE_RUNS} -seed=1 -max_len=4096 -rss_limit_mb=1024
              ${corpus} ${ARG_SEEDS})
    set_tests_properties(${name}_smoke PROPERTIES TIMEOUT 120
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=halt_on_error=1")
  endif()
endfunction()
