# The configuration names the child program by its absolute path.
set(PIPE_CHILD ${CURRENT_PART_DIR}/pipe_child.sh)
configure_file(${CURRENT_PART_DIR}/PIPE_Tests.cfg.in ${CMAKE_BINARY_DIR}/tests/pipe/PIPE_Tests.cfg @ONLY)
zavik_ttcn_test(NAME pipe CFG ${CMAKE_BINARY_DIR}/tests/pipe/PIPE_Tests.cfg TIMEOUT 180
  ARGS --expect "TC_sync_timeout=fail:Timeout: \"" --expect "TC_sync_wrong_code=fail:Timeout: \"")
