# The server test module against the reference central server: every test
# case passes against the correct server, and each fault of the server is
# caught by the test case that exists to catch it, with its verdict and reason.
include(${CURRENT_PART_DIR}/suites.cmake)

set(_srv "bin/zavik-ref-server --idle-timeout 3")
set(_cfg suites/ZavikServer_Tests.cfg)

zavik_suite_test(NAME server_suite CFG ${_cfg} FIXTURES "${_srv}" WAIT_PORTS 9997)

# fault | test cases | expected verdicts
function(_server_fault fault cases)
  string(REPLACE ";" " " cases_txt "${cases}")
  zavik_suite_test(NAME server_fault_${fault} CFG ${_cfg}
    FIXTURES "${_srv} --fault=${fault}" WAIT_PORTS 9997
    CASES ${cases} EXPECT ${ARGN})
endfunction()

# The reason of a slot-map check names the table it read: sm alone in a state
# shows which of a test's checks failed.
set(_sm "{ bank := { bankId := 1, slotNr := 2 }, client := { clientId := 3, slotNr := 4 }, state := ")
set(_sms "Unexpected slotmaps: { clients := omit, banks := omit, slotmaps := ")
foreach(st "NEW (0)" "UNACKNOWLEDGED (1)" "DELETE_REQ (3)")
  string(REGEX REPLACE " .*" "" name "${st}")
  set(_sm_only_${name} "${_sms}{ ${_sm}${st} } } }")
endforeach()

_server_fault(no-idle-drop TC_connect_and_nothing
  "TC_connect_and_nothing=fail:Timeout waiting for disconnect")
_server_fault(errorind-before-close "TC_connect_and_nothing;TC_connect_client_duplicate"
  "TC_connect_and_nothing=fail:Timeout waiting for disconnect"
  "TC_connect_client_duplicate=fail:Timeout expecting disconnect")
_server_fault(double-id-ack TC_connect_client
  "TC_connect_client=fail:Received unexpected != TVAKO")
_server_fault(no-id-ack TC_connect_client
  "TC_connect_client=fail:Timeout waiting for ASP_IPA_EVENT_ID_ACK")
_server_fault(accept-duplicate-client TC_connect_client_duplicate
  "TC_connect_client_duplicate=fail:Received unexpected TVAKO")
_server_fault(keep-duplicate-open TC_connect_client_duplicate
  "TC_connect_client_duplicate=fail:Timeout expecting disconnect")
_server_fault(accept-duplicate-bank TC_connect_bank_duplicate
  "TC_connect_bank_duplicate=fail:Received unexpected TVAKO")
_server_fault(replace-bank-entry TC_connect_bank_duplicate
  "TC_connect_bank_duplicate=fail:Non-matching JSON response")
_server_fault(list-unidentified "TC_connect_client;TC_connect_bank"
  "TC_connect_client=fail:Initial state not empty"
  "TC_connect_bank=fail:Initial state not empty")
# a reset that keeps the slot map of the test before
_server_fault(reset-keeps-state "TC_slotmap_add;TC_slotmap_add_active_bank"
  "TC_slotmap_add=pass"
  "TC_slotmap_add_active_bank=fail:Unexpected HTTP response ")
_server_fault(wrong-client-state TC_connect_client
  "TC_connect_client=fail:Non-matching JSON response")
_server_fault(mangle-identity "TC_connect_client;TC_connect_bank"
  "TC_connect_client=fail:Non-matching JSON response"
  "TC_connect_bank=fail:Non-matching JSON response")
_server_fault(post-returns-200 "TC_slotmap_add;TC_slotmap_add_conn_cl_b;TC_conn_cl_b_slotmap_add"
  "TC_slotmap_add=fail:Unexpected HTTP response "
  "TC_slotmap_add_conn_cl_b=fail:Unexpected HTTP response "
  "TC_conn_cl_b_slotmap_add=fail:Unexpected HTTP response ")
set(_posted_first "TC_slotmap_add;TC_slotmap_add_conn_cl_b;TC_conn_cl_b_slotmap_add")
set(_posted_first "${_posted_first};TC_slotmap_del_unack;TC_slotmap_del_active;TC_slotmap_del_active_client")
_server_fault(new-listed-unack "${_posted_first}"
  "TC_slotmap_add=fail:${_sm_only_UNACKNOWLEDGED}"
  "TC_slotmap_add_conn_cl_b=fail:${_sm_only_UNACKNOWLEDGED}"
  "TC_conn_cl_b_slotmap_add=fail:${_sm_only_UNACKNOWLEDGED}"
  "TC_slotmap_del_unack=fail:${_sm_only_UNACKNOWLEDGED}"
  "TC_slotmap_del_active=fail:${_sm_only_UNACKNOWLEDGED}"
  "TC_slotmap_del_active_client=fail:${_sm_only_UNACKNOWLEDGED}")
_server_fault(list-slotmaps-twice TC_slotmap_add
  "TC_slotmap_add=fail:${_sms}{ ${_sm}NEW (0) }, ${_sm}NEW (0) } } }")
# each out-of-range request is judged: one field's check lifted at a time
# (no-range-check lifts all four, but the first map it accepts holds the
# client slot, so it is the bank id's request that fails)
foreach(f no-range-check no-range-check-bank-slot no-range-check-client-id no-range-check-client-slot)
  _server_fault(${f} TC_slotmap_add_out_of_range
    "TC_slotmap_add_out_of_range=fail:Unexpected HTTP response ")
endforeach()
_server_fault(no-push-on-connect TC_slotmap_del_unack
  "TC_slotmap_del_unack=fail:Timeout waiting for ")
_server_fault(no-push-on-post TC_slotmap_add_active_bank
  "TC_slotmap_add_active_bank=fail:Timeout of T_guard")
_server_fault(lazy-state "TC_slotmap_del_unack;TC_slotmap_add_conn_cl_b;TC_conn_cl_b_slotmap_add"
  "TC_slotmap_del_unack=fail:${_sm_only_NEW}"
  "TC_slotmap_add_conn_cl_b=fail:${_sm_only_NEW}"
  "TC_conn_cl_b_slotmap_add=fail:${_sm_only_NEW}")
_server_fault(no-activate "TC_slotmap_del_active;TC_slotmap_add_conn_cl_b;TC_conn_cl_b_slotmap_add"
  "TC_slotmap_del_active=fail:${_sm_only_UNACKNOWLEDGED}"
  "TC_slotmap_add_conn_cl_b=fail:${_sm_only_UNACKNOWLEDGED}"
  "TC_conn_cl_b_slotmap_add=fail:${_sm_only_UNACKNOWLEDGED}")
_server_fault(no-client-config TC_slotmap_add_conn_cl_b
  "TC_slotmap_add_conn_cl_b=fail:Timeout of T_guard")
_server_fault(delete-by-client-slot TC_slotmap_del_new
  "TC_slotmap_del_new=fail:Unexpected HTTP response ")
_server_fault(delete-nonexistent-200 TC_slotmap_del_nonexistant
  "TC_slotmap_del_nonexistant=fail:Unexpected HTTP response ")
_server_fault(keep-deleted-entry "TC_slotmap_del_unack;TC_slotmap_del_active;TC_slotmap_del_active_client"
  "TC_slotmap_del_unack=fail:${_sm_only_DELETE_REQ}"
  "TC_slotmap_del_active=fail:${_sm_only_DELETE_REQ}"
  "TC_slotmap_del_active_client=fail:${_sm_only_DELETE_REQ}")
_server_fault(no-remove-req TC_slotmap_del_active
  "TC_slotmap_del_active=fail:Timeout of T_guard")
_server_fault(no-client-detach TC_slotmap_del_active_client
  "TC_slotmap_del_active_client=fail:Timeout of T_guard")
_server_fault(detach-with-bank-address TC_slotmap_del_active_client
  "TC_slotmap_del_active_client=fail:Timeout of T_guard")
# an identity acknowledge that only the peer's default takes (the bank link's
# wait for the removal request) is harmless
_server_fault(id-ack-before-remove TC_slotmap_del_active "TC_slotmap_del_active=pass")
# an unknown member in a REST document is a decoding error
_server_fault(extra-json-key TC_connect_client "TC_connect_client=error")
# a non-ASCII body arrives as a binary answer, whose text body cannot be read
_server_fault(binary-body TC_connect_client "TC_connect_client=error")

# What the server hands out, field by field: the listed bank, the result codes
# of its answers and rejections, the slots of its requests to the peers
_server_fault(wrong-bank-id TC_connect_bank "TC_connect_bank=fail:Non-matching JSON response")
_server_fault(wrong-bank-state TC_connect_bank "TC_connect_bank=fail:Non-matching JSON response")
_server_fault(duplicate-illegal-id "TC_connect_client_duplicate;TC_connect_bank_duplicate"
  "TC_connect_client_duplicate=fail:Received unexpected TVAKO"
  "TC_connect_bank_duplicate=fail:Received unexpected TVAKO")
_server_fault(accept-not-ok TC_connect_client "TC_connect_client=fail:Received unexpected TVAKO")
_server_fault(out-of-range-422 TC_slotmap_add_out_of_range
  "TC_slotmap_add_out_of_range=fail:Unexpected HTTP response ")
_server_fault(delete-nonexistent-400 TC_slotmap_del_nonexistant
  "TC_slotmap_del_nonexistant=fail:Unexpected HTTP response ")
_server_fault(delete-returns-204 TC_slotmap_del_new "TC_slotmap_del_new=fail:Unexpected HTTP response ")
_server_fault(reset-returns-204 TC_slotmap_del_nonexistant "TC_slotmap_del_nonexistant=fail:Unexpected HTTP response ")
# the other tests that reach ACTIVE are in the row of no-activate
_server_fault(stale-active-state "TC_slotmap_del_active_client;TC_slotmap_add_active_bank"
  "TC_slotmap_del_active_client=fail:${_sm_only_UNACKNOWLEDGED}"
  "TC_slotmap_add_active_bank=fail:${_sm_only_UNACKNOWLEDGED}")
foreach(f create-wrong-client-slot create-wrong-bank-slot)
  _server_fault(${f} TC_slotmap_del_unack "TC_slotmap_del_unack=fail:Received unexpected TVAKO")
endforeach()
# a request that the waiting step does not take ends the test through the guard
_server_fault(remove-wrong-client-slot TC_slotmap_del_active "TC_slotmap_del_active=fail:Timeout of T_guard")
_server_fault(remove-wrong-bank-slot TC_slotmap_del_active "TC_slotmap_del_active=fail:Timeout of T_guard")
_server_fault(config-wrong-bank-slot TC_slotmap_add_conn_cl_b "TC_slotmap_add_conn_cl_b=fail:Timeout of T_guard")

# A server that does what it must, but later than the test allows
_server_fault(late-idle-drop TC_connect_and_nothing "TC_connect_and_nothing=fail:Timeout waiting for disconnect")
_server_fault(late-id-ack TC_connect_client "TC_connect_client=fail:Timeout waiting for ASP_IPA_EVENT_ID_ACK")
_server_fault(late-connect-res TC_connect_client "TC_connect_client=fail:Timeout waiting for ")
_server_fault(late-duplicate-close TC_connect_client_duplicate
  "TC_connect_client_duplicate=fail:Timeout expecting disconnect")
_server_fault(slow-rest TC_slotmap_del_nonexistant "TC_slotmap_del_nonexistant=fail:Timeout waiting for HTTP response")

# Nothing listening, or only the card-protocol side
zavik_suite_test(NAME server_absent CFG ${_cfg}
  CASES TC_connect_and_nothing TC_connect_client
  EXPECT "TC_connect_and_nothing=fail:Could not connect IPA socket from"
         "TC_connect_client=fail:HTTP connection to client failed")
