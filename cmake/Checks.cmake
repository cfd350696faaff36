# The tree's own rules as CTest tests, so `make test` fails on any finding and reports it
# beside the other tests: formatting, include direction (and the checker's own table test),
# and clang-tidy over this build's compile_commands.json.
find_program(CHECKS_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
cmake_host_system_information(RESULT checks_cores QUERY NUMBER_OF_LOGICAL_CORES)
set(CHECK_TIDY_JOBS ${checks_cores} CACHE STRING "clang-tidy processes the check_tidy test runs")

add_test(NAME check_format COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check_format.sh)
add_test(NAME check_includes COMMAND ${CHECKS_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/check_includes.py)
add_test(NAME check_includes_rules
         COMMAND ${CHECKS_PYTHON3} -m unittest -v test_check_includes
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/scripts/tests)
set_tests_properties(check_includes_rules PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")

# clang-tidy reads the generated sources (moc, resources), so it waits for a finished build,
# which `make test` has; it takes CHECK_TIDY_JOBS of ctest's slots while it runs.
add_test(NAME check_tidy
         COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check_tidy.sh ${CMAKE_BINARY_DIR} ${CHECK_TIDY_JOBS})
set_tests_properties(check_tidy PROPERTIES PROCESSORS ${CHECK_TIDY_JOBS} TIMEOUT 3600)
