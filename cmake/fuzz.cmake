# libFuzzer targets, run for a bounded time as ctest tests.
#
# They come with the clang sanitizer build (FITSWEEP_FUZZ, see the top-level
# CMakeLists.txt): the whole project there is compiled with the fuzzer's
# coverage instrumentation and AddressSanitizer and UndefinedBehaviorSanitizer,
# so a fuzz target is an ordinary executable linked to the project's libraries
# and libFuzzer's runtime. Any sanitizer report stops the fuzzer.
#
# A test fails on a crash, a hang, a leak or a sanitizer report, and leaves
# the input that caused it in <build>/<package>/fuzz/artifacts/. New inputs
# that the fuzzer finds go to the build folder's corpus; the seeds in the
# source tree are only read.

if(NOT FITSWEEP_FUZZ)
  function(fitsweep_fuzz)
  endfunction()
  return()
endif()

# clang's sanitizer runtime looks for the symbolizer beside clang only.
find_program(FITSWEEP_LLVM_SYMBOLIZER NAMES llvm-symbolizer-19 llvm-symbolizer)

set(FITSWEEP_FUZZ_SECONDS 12 CACHE STRING "How long each fuzz test runs, in seconds")

# fitsweep_fuzz(<name> SOURCES <files...> LIBS <targets...> SEEDS <dir> [DICT <file>])
# Builds the fuzzer <name> from SOURCES (one of them defines
# LLVMFuzzerTestOneInput) linked to LIBS, and adds the test <name>, which
# fuzzes for FITSWEEP_FUZZ_SECONDS starting from the seed folder SEEDS,
# helped by the libFuzzer dictionary DICT.
function(fitsweep_fuzz name)
  cmake_parse_arguments(F "" "SEEDS;DICT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)

  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  set(artifacts ${CMAKE_CURRENT_BINARY_DIR}/artifacts)
  file(MAKE_DIRECTORY ${corpus} ${artifacts})
  get_filename_component(seeds ${F_SEEDS} ABSOLUTE)
  set(dict)
  if(F_DICT)
    get_filename_component(dict ${F_DICT} ABSOLUTE)
    set(dict -dict=${dict})
  endif()
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${FITSWEEP_FUZZ_SECONDS} -timeout=10
            -rss_limit_mb=2048 -print_final_stats=1 ${dict}
            -artifact_prefix=${artifacts}/${name}-
            ${corpus} ${seeds})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  if(FITSWEEP_LLVM_SYMBOLIZER)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT ASAN_SYMBOLIZER_PATH=${FITSWEEP_LLVM_SYMBOLIZER})
  endif()
endfunction()
