# The simulator connects from the fixed local ports 10000 + i: run it in a
# network namespace of its own.
add_test(NAME peer_sim_vs_listening_side
  COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/suite_run.py --netns
    --exe $<TARGET_FILE:zavik_tests> --cfg ${CURRENT_PART_DIR}/PeerSim_Tests.cfg
    --workdir ${CMAKE_BINARY_DIR}/testrun/peer_sim_vs_listening_side
    --expect "TC_connect_request_mismatch=fail:TAVKO_SRV[0]: expected ConnectClientReq, received"
    --expect "TC_connect_unsupported_type=fail:Unsupported type server (1)"
    --expect "TC_request_wrong_result=fail:TAVKO_SRV[0]: Received unexpected TVAKO"
    --expect "TC_exp_unexpected=fail:Received unexpected TVAKO"
    --expect "TC_srv_exp_timeout=fail:TAVKO_SRV[0]: Timeout waiting for "
    --expect "TC_srv_peer_lost=fail:TAVKO_SRV[0]: link lost while waiting for ConnectClientReq")
set_tests_properties(peer_sim_vs_listening_side PROPERTIES TIMEOUT 120)
