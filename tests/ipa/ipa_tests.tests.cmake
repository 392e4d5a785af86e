# IPA endpoints of the suite against each other; loopback ports 21000-21099.
zavik_ttcn_test(NAME ipa_endpoint CFG IPA_Endpoint_Tests.cfg TIMEOUT 120
  ARGS --expect "TC_send_after_disconnect=fail:Connection is not established"
       --expect "TC_oversize_pdu=error"
       --expect "TC_connect_refused=fail:Could not connect IPA socket from \"\" port 21019 to \"127.0.0.1\" port 21018"
       --expect "TC_listen_refused=fail:Could not listen IPA socket \"127.0.0.1\":21020, check your configuration"
       --expect "TC_user_stops_during_burst=fail:stopped on the first PDU"
       --expect "TC_unit_for_unconnected_user=error")
zavik_ttcn_test(NAME ipa_defs CFG IPA_Defs_Tests.cfg TIMEOUT 60)
zavik_ttcn_test(NAME ipa_defs_seeded CFG IPA_Defs_Seeded.cfg TIMEOUT 60)
# The endpoint against the raw peer, which checks the octets it gets; peer
# ports 21100-21104 and 21200-21203.
add_test(NAME ipa_raw_peer
  COMMAND python3 ${CURRENT_PART_DIR}/ipa_raw_peer.py --timeout 150 --
    python3 ${PROJECT_SOURCE_DIR}/scripts/ttcn_run.py
      --exe $<TARGET_FILE:zavik_tests> --cfg ${CURRENT_PART_DIR}/IPA_RawPeer_Tests.cfg
      --workdir ${CMAKE_BINARY_DIR}/testrun/ipa_raw_peer --timeout 140)
set_tests_properties(ipa_raw_peer PROPERTIES TIMEOUT 180)
# Where the compiler's splitting put the IPA and CTRL pieces; no library
# names another as needed.
add_test(NAME ipa_split COMMAND python3 ${CURRENT_PART_DIR}/check_split.py ${CMAKE_BINARY_DIR})
