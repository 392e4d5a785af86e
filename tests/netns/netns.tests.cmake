# The namespace wrapper every test runs under (cmake/Netns.cmake).
add_test(NAME netns_run
  COMMAND python3 ${CURRENT_PART_DIR}/test_netns_run.py --build ${CMAKE_BINARY_DIR})
set_tests_properties(netns_run PROPERTIES TIMEOUT 120 ZAVIK_CORES 1 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
