# CTRL templates, and the CTRL adapter against the tests' own CTRL peer;
# loopback ports 27000-27006 (the peer listens) and 27100-27101 (the suite
# listens).
zavik_ttcn_test(NAME ctrl_templates CFG CTRL_Templates_Tests.cfg TIMEOUT 60)
add_test(NAME ctrl_adapter
  COMMAND python3 ${CURRENT_PART_DIR}/ctrl_peer.py --timeout 170 --
    python3 ${PROJECT_SOURCE_DIR}/scripts/ttcn_run.py
      --exe $<TARGET_FILE:zavik_tests> --cfg ${CURRENT_PART_DIR}/CTRL_Adapter_Tests.cfg
      --workdir ${CMAKE_BINARY_DIR}/testrun/ctrl_adapter --timeout 160
      --expect "TC_get_exp_mismatch=fail:Unexpected value of CTRL variable \"bts.1.trx.2.arfcn\": \"v:bts.1.trx.2.arfcn\", expected \"871\""
      --expect "TC_get_error=fail:CTRL GET of \"bts.0.name\" failed: \"Command not found\""
      --expect "TC_set_error=fail:CTRL SET of \"bts.0.name\" failed: \"Command not found\""
      --expect "TC_get_no_answer=fail:Timeout waiting for CTRL GET_REPLY of \"bts.0.name\""
      --expect "TC_set_no_answer=fail:Timeout waiting for CTRL SET_REPLY of \"bts.0.name\""
      --expect "TC_peer_closes=fail:CTRL link down waiting for GET_REPLY of \"bts.0.name\""
      --expect "TC_wrong_id=fail:Unexpected CTRL message waiting for GET_REPLY of \"bts.0.name\": { resp := { verb := \"GET_REPLY\", id := \""
      --expect "TC_connect_refused=fail:Could not connect IPA socket from \"\" port 0 to \"127.0.0.1\" port 27005; check your configuration"
      --expect "TC_wait_down_timeout=fail:Timeout CTRL waiting for ASP_IPA_EVENT_DOWN"
      --expect "TC_server_nobody=fail:Timeout CTRL waiting for ASP_IPA_EVENT_UP"
      --expect "TC_inst_not_specific=error")
set_tests_properties(ctrl_adapter PROPERTIES TIMEOUT 200 COST 30)
