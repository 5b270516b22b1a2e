# Fuzz targets: functions of the libFuzzer form `LLVMFuzzerTestOneInput(data, size)`.
#
# Normal builds link each target with a small driver that runs every file of its seed corpus
# through it once, as an ordinary test. With KORIMBEL_FUZZ=ON (clang only) the whole build is
# instrumented for coverage and the targets become real libFuzzer programs:
#   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKORIMBEL_FUZZ=ON -DKORIMBEL_BUILD_SETUP=OFF
#   cmake --build build-fuzz --target NAME && build-fuzz/.../NAME -max_total_time=60 CORPUS_COPY
# The test then replays the seed corpus without mutating it (-runs=0).

option(KORIMBEL_FUZZ "Build fuzz targets as libFuzzer programs (clang)" OFF)

set(KORIMBEL_FUZZ_DRIVER ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus_driver.cpp)

if(KORIMBEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KORIMBEL_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # Libraries under test get coverage too, or the fuzzer is blind to the code it aims at.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# korimbel_add_fuzz_target(NAME name SOURCES file... [LIBRARIES target...] [INCLUDES dir...]
#                          CORPUS dir)
# Registers the test `name` (label "fuzz") that runs the seed corpus in `dir`. Builds without
# tests or fuzzing define no target at all, so callers set everything through these arguments.
function(korimbel_add_fuzz_target)
  cmake_parse_arguments(FUZZ "" "NAME;CORPUS" "SOURCES;LIBRARIES;INCLUDES" ${ARGN})
  if(NOT FUZZ_NAME OR NOT FUZZ_SOURCES OR NOT FUZZ_CORPUS)
    message(FATAL_ERROR "korimbel_add_fuzz_target needs NAME, SOURCES and CORPUS")
  endif()
  if(NOT KORIMBEL_BUILD_TESTS AND NOT KORIMBEL_FUZZ)
    return()
  endif()
  get_filename_component(corpus ${FUZZ_CORPUS} ABSOLUTE)
  add_executable(${FUZZ_NAME} ${FUZZ_SOURCES})
  target_link_libraries(${FUZZ_NAME} PRIVATE ${FUZZ_LIBRARIES})
  target_include_directories(${FUZZ_NAME} PRIVATE ${FUZZ_INCLUDES})
  if(KORIMBEL_FUZZ)
    target_link_options(${FUZZ_NAME} PRIVATE -fsanitize=fuzzer)
    set(replay ${FUZZ_NAME} -runs=0 ${corpus})
  else()
    target_sources(${FUZZ_NAME} PRIVATE ${KORIMBEL_FUZZ_DRIVER})
    set(replay ${FUZZ_NAME} ${corpus})
  endif()
  if(KORIMBEL_BUILD_TESTS)
    add_test(NAME ${FUZZ_NAME} COMMAND ${replay})
    set_tests_properties(${FUZZ_NAME} PROPERTIES LABELS fuzz)
  endif()
endfunction()
