# libFuzzer targets for parsers of outside input.
#
#   add_fuzz_target(NAME <name> SOURCES <files...> [LIBS <libs...>] CORPUS <dir>)
#
# The sources define LLVMFuzzerTestOneInput (and optionally LLVMFuzzerInitialize).
# In a fuzzing build (BUILD_FUZZERS, the `fuzz` preset) <name> is a libFuzzer binary and is
# placed in <build>/fuzzers/, and listed with its corpus in
# fuzz_targets.txt for scripts/fuzz.sh. In every other build <name>_replay runs the
# same entry point over each file of the seed corpus under CTest, so a corpus entry that once
# crashed keeps being checked by `make test`.
option(BUILD_FUZZERS "Build libFuzzer binaries (clang) instead of corpus replays" OFF)

set(FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)
set(FUZZ_TARGET_LIST ${CMAKE_BINARY_DIR}/fuzz_targets.txt)
file(WRITE ${FUZZ_TARGET_LIST} "")

if(BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BUILD_FUZZERS needs clang (use the fuzz preset)")
  endif()
  # Coverage for everything the targets link; the fuzzer's main comes in at link time.
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Debian's asio looks for clang's coroutines only under the old TS macro.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
  # clang 14 cannot emit UBSan's function-type checks inside coroutine frames.
  add_compile_options(-fno-sanitize=function)
  add_custom_target(fuzzers)
endif()

function(add_fuzz_target)
  cmake_parse_arguments(FUZZ "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT FUZZ_NAME OR NOT FUZZ_SOURCES OR NOT FUZZ_CORPUS)
    message(FATAL_ERROR "add_fuzz_target needs NAME, SOURCES and CORPUS")
  endif()
  get_filename_component(corpus ${FUZZ_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(BUILD_FUZZERS)
    add_executable(${FUZZ_NAME} ${FUZZ_SOURCES})
    target_link_libraries(${FUZZ_NAME} PRIVATE ${FUZZ_LIBS})
    target_link_options(${FUZZ_NAME} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${FUZZ_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
    add_dependencies(fuzzers ${FUZZ_NAME})
    file(APPEND ${FUZZ_TARGET_LIST} "${FUZZ_NAME} ${corpus}\n")
  else()
    add_executable(${FUZZ_NAME}_replay ${FUZZ_SOURCES} ${FUZZ_REPLAY_MAIN})
    target_link_libraries(${FUZZ_NAME}_replay PRIVATE ${FUZZ_LIBS})
    add_test(NAME fuzz_replay_${FUZZ_NAME} COMMAND ${FUZZ_NAME}_replay ${corpus})
  endif()
endfunction()
