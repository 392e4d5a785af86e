# The namespace wrapper every test runs under (cmake/Netns.cmake).
add_test(NAME netns_run
  COMMAND python3 ${CURRENT_PART_DIR}/test_netns_run.py --build ${CMAKE_BINARY_DIR})
set_tests_properties(netns_run PROPERTIES TIMEOUT 120 ZAVIK_CORES 1 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)

# Nothing a test or a run starts outlives it: time limit, interrupt, killed
# wrapper (a scratch CTest project, the wrapper alone, run_suites.py).
add_test(NAME netns_lifetime
  COMMAND python3 ${CURRENT_PART_DIR}/test_lifetime.py --build ${CMAKE_BINARY_DIR})
set_tests_properties(netns_lifetime PROPERTIES TIMEOUT 180 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
