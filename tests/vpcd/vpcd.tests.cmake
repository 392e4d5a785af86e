# Card-reader frames, and the card's link against vpcd_peer.py, which plays
# the reader for the duration of the Titan run. Loopback ports 26000-26007
# (scenarios) and 26999 (nothing listens).

# A control byte that is no command must end the run with the enumeration
# error itself.
add_test(NAME vpcd_defs
  COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/check_errors.py
      --workdir ${CMAKE_BINARY_DIR}/testrun/vpcd_defs
      --error "TC_fatal_dec_bad_ctrl=Invalid enum value '3' for '@VPCD_Defs.VPCD_CtrlCmd'"
      --error "TC_fatal_dec_bad_ctrl_rest=Invalid enum value '255' for '@VPCD_Defs.VPCD_CtrlCmd'" --
    python3 ${PROJECT_SOURCE_DIR}/scripts/ttcn_run.py
      --exe $<TARGET_FILE:zavik_tests> --cfg ${CURRENT_PART_DIR}/VPCD_Defs_Tests.cfg
      --workdir ${CMAKE_BINARY_DIR}/testrun/vpcd_defs --timeout 60
      --expect TC_fatal_dec_short=error --expect TC_fatal_dec_ctrl_missing=error
      --expect TC_fatal_dec_bad_ctrl=error --expect TC_fatal_dec_bad_ctrl_rest=error
      --expect TC_fatal_enc_too_long=error --expect TC_fatal_enc_unbound_payload=error)
set_tests_properties(vpcd_defs PROPERTIES TIMEOUT 60)
add_test(NAME vpcd_link
  COMMAND python3 ${CURRENT_PART_DIR}/vpcd_peer.py --base 26000 --
    python3 ${PROJECT_SOURCE_DIR}/scripts/check_errors.py
      --workdir ${CMAKE_BINARY_DIR}/testrun/vpcd_link
      --error "TC_bad_ctrl_byte=Invalid enum value '3' for '@VPCD_Defs.VPCD_CtrlCmd'" --
    python3 ${PROJECT_SOURCE_DIR}/scripts/ttcn_run.py
      --exe $<TARGET_FILE:zavik_tests> --cfg ${CURRENT_PART_DIR}/VPCD_Link_Tests.cfg
      --workdir ${CMAKE_BINARY_DIR}/testrun/vpcd_link --timeout 150
      "--expect" "TC_connect_refused=fail:Could not connect to VPCD at \"127.0.0.1\":26999, check your configuration"
      "--expect" "TC_bad_ctrl_byte=error")
set_tests_properties(vpcd_link PROPERTIES TIMEOUT 180)
