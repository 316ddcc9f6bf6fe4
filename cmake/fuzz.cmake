# libFuzzer targets, run for a bounded time as ctest tests.
#
# The project builds with g++, but libFuzzer comes with clang, so a fuzz
# target's sources are compiled by clang++ directly, each into its own object
# (with clang's dependency file, so header edits rebuild it), then linked
# with the fuzzer runtime. Everything is built with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report stops the fuzzer.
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

# std::expected needs a clang that implements C++20 concepts in full
# (clang 19; clang 14 does not).
find_program(FITSWEEP_CLANGXX NAMES clang++-19 clang++)
if(NOT FITSWEEP_CLANGXX)
  message(FATAL_ERROR "clang++ is needed for the fuzz tests: run scripts/install-deps "
                      "or configure with -DFITSWEEP_FUZZ=OFF")
endif()
set(expected_check_source ${CMAKE_BINARY_DIR}/fuzz_expected_check.cc)
file(WRITE ${expected_check_source}
  "#include <expected>\nstd::expected<int, char> e = std::unexpected('x');\n")
execute_process(
  COMMAND ${FITSWEEP_CLANGXX} -std=c++2b -fsyntax-only ${expected_check_source}
  RESULT_VARIABLE expected_check
  OUTPUT_QUIET ERROR_QUIET)
if(NOT expected_check EQUAL 0)
  message(FATAL_ERROR "${FITSWEEP_CLANGXX} cannot compile std::expected with this "
                      "standard library: install clang-19 (scripts/install-deps) and "
                      "configure with -DFITSWEEP_CLANGXX=clang++-19")
endif()

# clang's sanitizer runtime looks for the symbolizer beside clang only.
find_program(FITSWEEP_LLVM_SYMBOLIZER NAMES llvm-symbolizer-19 llvm-symbolizer)

set(FITSWEEP_FUZZ_SECONDS 12 CACHE STRING "How long each fuzz test runs, in seconds")

set(FITSWEEP_FUZZ_FLAGS -std=c++2b -g -O1 -Wall -Wextra
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)

# fitsweep_fuzz(<name> SOURCES <files...> SEEDS <dir> [DICT <file>])
# Builds the fuzzer <name> from SOURCES (paths relative to the calling
# folder or absolute; one of them defines LLVMFuzzerTestOneInput) and adds
# the test <name>, which fuzzes for FITSWEEP_FUZZ_SECONDS starting from the
# seed folder SEEDS, helped by the libFuzzer dictionary DICT.
function(fitsweep_fuzz name)
  cmake_parse_arguments(F "" "SEEDS;DICT" "SOURCES" ${ARGN})
  set(workdir ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir)
  file(MAKE_DIRECTORY ${workdir})
  set(objects)
  foreach(source IN LISTS F_SOURCES)
    get_filename_component(source ${source} ABSOLUTE)
    file(RELATIVE_PATH object ${PROJECT_SOURCE_DIR} ${source})
    string(REPLACE "/" "_" object ${object})
    set(object ${workdir}/${object}.o)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${FITSWEEP_CLANGXX} ${FITSWEEP_FUZZ_FLAGS} -I${PROJECT_SOURCE_DIR}
              -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${source} for the ${name} fuzzer"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()

  set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${fuzzer}
    COMMAND ${FITSWEEP_CLANGXX} ${FITSWEEP_FUZZ_FLAGS} ${objects} -o ${fuzzer}
    DEPENDS ${objects}
    COMMENT "Linking the ${name} fuzzer"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${fuzzer})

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
    COMMAND ${fuzzer} -max_total_time=${FITSWEEP_FUZZ_SECONDS} -timeout=10
            -rss_limit_mb=2048 -print_final_stats=1 ${dict}
            -artifact_prefix=${artifacts}/${name}-
            ${corpus} ${seeds})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  if(FITSWEEP_LLVM_SYMBOLIZER)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT ASAN_SYMBOLIZER_PATH=${FITSWEEP_LLVM_SYMBOLIZER})
  endif()
endfunction()
