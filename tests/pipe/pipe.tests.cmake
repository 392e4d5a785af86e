# The configuration names the child program by its absolute path. A child
# that floods is stopped at the bound with the port's warning, and a halted
# port discards nothing (it reads nothing); each line cut at its bound gives
# one warning. Lines an earlier child left queued do not bring a run to the
# bound, and a leftover that ignores SIGTERM ends at SIGKILL. A program that
# cannot start gives one warning with the command line, the program and the
# error, and none about its standard input.
set(PIPE_CHILD ${CURRENT_PART_DIR}/pipe_child.sh)
configure_file(${CURRENT_PART_DIR}/PIPE_Tests.cfg.in ${CMAKE_BINARY_DIR}/tests/pipe/PIPE_Tests.cfg @ONLY)
add_test(NAME pipe
  COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/check_errors.py
      --workdir ${CMAKE_BINARY_DIR}/testrun/pipe
      --warning "TC_bg_flood=octets of output of pid"
      --warning "TC_sync_flood=octets of output of pid"
      --warning-count "TC_bg_flood=0:has been discarded"
      --warning-count "TC_long_lines=3:cut at that length"
      --warning-count "TC_sync_after_bg_lines=0:octets of output of pid"
      --warning-count "TC_group_end=0:did not end after SIGKILL"
      --warning-count "TC_cannot_start=1:cannot start \"zavik-no-such-program-bg a\": zavik-no-such-program-bg: No such file or directory"
      --warning-count "TC_cannot_start=1:cannot start \"/dev/null\": /dev/null: Permission denied"
      --warning-count "TC_cannot_start=2:cannot start"
      --warning-count "TC_cannot_start=0:standard input is closed" --
    python3 ${PROJECT_SOURCE_DIR}/scripts/ttcn_run.py
      --exe $<TARGET_FILE:zavik_tests> --cfg ${CMAKE_BINARY_DIR}/tests/pipe/PIPE_Tests.cfg
      --workdir ${CMAKE_BINARY_DIR}/testrun/pipe --timeout 180
      --expect "TC_sync_timeout=fail:Timeout: \"" --expect "TC_sync_wrong_code=fail:Timeout: \""
      --expect "TC_x_flood_guard=fail:Timeout of T_guard")
# a flooding child and the port reading it keep two cores busy
set_tests_properties(pipe PROPERTIES TIMEOUT 180 COST 45 ZAVIK_CORES 2)
