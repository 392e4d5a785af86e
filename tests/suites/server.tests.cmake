# The server test module against the reference central server: every test
# case passes against the correct server, and each fault of the server is
# caught by the test case that exists to catch it, with its verdict and reason.
include(${CURRENT_PART_DIR}/suites.cmake)

# A state read waits 100 ms for card-protocol input still under way: an
# answer a test sends just before a REST request travels through the peer's
# endpoint component (a few ms at most under load).
set(_srv "bin/zavik-ref-server --idle-timeout 3 --settle-ms 100")
set(_cfg suites/ZavikServer_Tests.cfg)

zavik_suite_test(NAME server_suite CFG ${_cfg} FIXTURES "${_srv}" WAIT_PORTS 9997)

# _server_fault(fault cases expected-verdict... [LOG tc=regex...] [AT name])
#   A row of test cases against the server with that fault. A fault with
#   several rows names the others server_fault_<fault>.<AT>.
function(_server_fault fault cases)
  cmake_parse_arguments(F "" "AT;COST" "LOG" ${ARGN})
  set(name server_fault_${fault})
  if(F_AT)
    set(name ${name}.${F_AT})
  endif()
  zavik_suite_test(NAME ${name} CFG ${_cfg}
    FIXTURES "${_srv} --fault=${fault}" WAIT_PORTS 9997
    CASES ${cases} EXPECT ${F_UNPARSED_ARGUMENTS} LOG ${F_LOG} COST ${F_COST})
endfunction()

# Log patterns that name the failing step. A reason alone often cannot: the
# guard's is always the same, a list check's names only the list it read,
# an HTTP one starts with the connection number.
set(_ff "(?:pass|none) -> fail reason: \"")            # the first fail, with its reason
set(_http_ff "${_ff}Unexpected HTTP response [^\\n]*statuscode := ")
set(_sm_ff "${_ff}Unexpected slotmaps")
# the test stopped at its first fail: nothing was sent after it
set(_stops "\\A(?![\\s\\S]*${_ff}[\\s\\S]*Sent on (?:TAVKO|HTTP ))")
foreach(i 0 1)
  set(_in${i} "enqueued on TAVKO.${i}.[^\\n]*")        # a message from the server on connection i
  set(_out${i} "Sent on TAVKO.${i}.[^\\n]*")           # a message to it
endforeach()
# _none(var regex): the log holds no match of regex
function(_none var rx)
  set(${var} "\\A(?![\\s\\S]*${rx})" PARENT_SCOPE)
endfunction()

# The server's identity in its answers, and the answers to a connect request
set(_srv_id "{ type_ := server (1), name := \"zavik-ref-server\", software := \"zavik-ref-server\", swVersion := \"0.1\", hwManufacturer := omit, hwModel := omit, hwSerialNr := omit, hwVersion := omit, fwVersion := omit }")
foreach(kind Client Bank)
  set(_res_${kind} "Received unexpected TVAKO{ version := 2, tag := 0, msg := { connect${kind}Res := { identity := ${_srv_id}, result := ")
endforeach()

# The reason of a slot-map check names the table it read: sm alone in a state
# shows which of a test's checks failed.
set(_sm "{ bank := { bankId := 1, slotNr := 2 }, client := { clientId := 3, slotNr := 4 }, state := ")
set(_sms "Unexpected slotmaps: { clients := omit, banks := omit, slotmaps := ")
foreach(st "NEW (0)" "UNACKNOWLEDGED (1)" "ACTIVE (2)" "DELETE_REQ (3)")
  string(REGEX REPLACE " .*" "" name "${st}")
  set(_sm_only_${name} "${_sms}{ ${_sm}${st} } } }")
endforeach()

# Connection set-up and the idle drop
_none(_no_errorind "errorInd")
_server_fault(no-idle-drop TC_connect_and_nothing
  "TC_connect_and_nothing=fail:Timeout waiting for disconnect"
  LOG "TC_connect_and_nothing=${_no_errorind}")
_server_fault(errorind-before-close "TC_connect_and_nothing;TC_connect_client_duplicate"
  "TC_connect_and_nothing=fail:Timeout waiting for disconnect"
  "TC_connect_client_duplicate=fail:Timeout expecting disconnect"
  LOG "TC_connect_and_nothing=${_in0}errorInd" "TC_connect_client_duplicate=${_in1}errorInd"
      "TC_connect_client_duplicate=${_stops}")
# a second acknowledge while the unidentified connection waits is ignored
_server_fault(repeat-id-ack TC_connect_and_nothing "TC_connect_and_nothing=pass")
_server_fault(double-id-ack TC_connect_client
  "TC_connect_client=fail:Received unexpected != TVAKO"
  LOG "TC_connect_client=${_in0}ASP_IPA_EVENT_ID_ACK[\\s\\S]*${_ff}Received unexpected != TVAKO"
      "TC_connect_client=${_stops}")
# never acknowledged, the connection is dropped as idle (after 3 s)
_server_fault(no-id-ack TC_connect_client
  "TC_connect_client=fail:Timeout waiting for ASP_IPA_EVENT_ID_ACK"
  LOG "TC_connect_client=${_in0}ASP_IPA_EVENT_DOWN" "TC_connect_client=${_no_errorind}"
      "TC_connect_client=${_stops}")
_server_fault(errorind-on-id-resp TC_connect_client
  "TC_connect_client=fail:Timeout waiting for ASP_IPA_EVENT_ID_ACK"
  LOG "TC_connect_client=${_in0}errorInd")
_server_fault(old-version TC_connect_client
  "TC_connect_client=fail:Received unexpected TVAKO{ version := 1, tag := 0, msg := { connectClientRes := ")
_server_fault(accept-not-ok "TC_connect_client;TC_connect_bank"
  "TC_connect_client=fail:${_res_Client}identityInUse (6)"
  "TC_connect_bank=fail:${_res_Bank}identityInUse (6)"
  LOG "TC_connect_client=${_stops}")

# A listener that stops accepting after the first reset: the next connection
# waits in its backlog unserved (the link is up, nothing comes), the connect
# after it is never answered; the test stops at the first time-out
_none(_nothing_from_srv "enqueued on IPA_PORT")
set(_stopped_at_once "\"[^\\n]*\\n[^\\n]* - Stopping test component execution\\.")
_server_fault(card-stops-accepting "TC_connect_client;TC_connect_bank"
  "TC_connect_client=fail:Timeout waiting for ASP_IPA_EVENT_ID_ACK"
  "TC_connect_bank=fail:Timeout waiting for ASP_IPA_EVENT_UP"
  LOG "TC_connect_client=${_in0}ASP_IPA_EVENT_UP" "TC_connect_client=${_nothing_from_srv}"
      "TC_connect_bank=${_ff}Timeout waiting for ASP_IPA_EVENT_UP${_stopped_at_once}")
_server_fault(rest-stops-accepting "TC_slotmap_add;TC_slotmap_del_new"
  "TC_slotmap_add=fail:Timeout waiting for HTTP response"
  "TC_slotmap_del_new=fail:Timeout waiting for completion of HTTP connection"
  LOG "TC_slotmap_add=statuscode := 200[\\s\\S]*uri := \"/api/backend/v1/slotmaps\"[\\s\\S]*${_ff}Timeout waiting for HTTP response")

# Duplicates
_server_fault(accept-duplicate-client TC_connect_client_duplicate
  "TC_connect_client_duplicate=fail:${_res_Client}ok (0)"
  LOG "TC_connect_client_duplicate=${_stops}")
_server_fault(keep-duplicate-open TC_connect_client_duplicate
  "TC_connect_client_duplicate=fail:Timeout expecting disconnect"
  LOG "TC_connect_client_duplicate=${_no_errorind}" "TC_connect_client_duplicate=${_stops}")
_server_fault(accept-duplicate-bank TC_connect_bank_duplicate
  "TC_connect_bank_duplicate=fail:${_res_Bank}ok (0)")
_server_fault(replace-bank-entry TC_connect_bank_duplicate
  "TC_connect_bank_duplicate=fail:Non-matching JSON response"
  LOG "TC_connect_bank_duplicate=numberOfSlots[^0-9]*23")
_server_fault(duplicate-illegal-id "TC_connect_client_duplicate;TC_connect_bank_duplicate"
  "TC_connect_client_duplicate=fail:${_res_Client}illegalClientId (1)"
  "TC_connect_bank_duplicate=fail:${_res_Bank}illegalBankId (2)")
# the list check after the rejected duplicate finds no client at all
_server_fault(duplicate-drops-first TC_connect_client_duplicate "TC_connect_client_duplicate=error"
  LOG "TC_connect_client_duplicate=Index overflow in a value of type @APIJS.JsClients")

# The client and bank lists
set(exp "")
set(log "")
foreach(tc TC_connect_client TC_connect_client_duplicate TC_connect_bank TC_connect_bank_duplicate)
  list(APPEND exp "${tc}=fail:Initial state not empty")
  list(APPEND log "${tc}=${_stops}")
endforeach()
_server_fault(list-unidentified "TC_connect_client;TC_connect_client_duplicate;TC_connect_bank;TC_connect_bank_duplicate"
  ${exp} LOG ${log})
# a duplicate test whose first list check fails opens no second connection
_none(_no_second "Sent on TAVKO.1.")
_server_fault(wrong-client-state "TC_connect_client;TC_connect_client_duplicate"
  "TC_connect_client=fail:Non-matching JSON response"
  "TC_connect_client_duplicate=fail:Non-matching JSON response"
  LOG "TC_connect_client=state[^A-Z]*ESTABLISHED" "TC_connect_client_duplicate=state[^A-Z]*ESTABLISHED"
      "TC_connect_client_duplicate=${_no_second}")
_server_fault(mangle-identity "TC_connect_client;TC_connect_bank"
  "TC_connect_client=fail:Non-matching JSON response"
  "TC_connect_bank=fail:Non-matching JSON response"
  LOG "TC_connect_client=foobar-x" "TC_connect_bank=foobar-x")
_server_fault(wrong-bank-id "TC_connect_bank;TC_connect_bank_duplicate"
  "TC_connect_bank=fail:Non-matching JSON response"
  "TC_connect_bank_duplicate=fail:Non-matching JSON response"
  LOG "TC_connect_bank=bankId[^0-9]*0," "TC_connect_bank_duplicate=bankId[^0-9]*0,"
      "TC_connect_bank_duplicate=${_no_second}")
_server_fault(wrong-bank-state TC_connect_bank "TC_connect_bank=fail:Non-matching JSON response"
  LOG "TC_connect_bank=state[^A-Z]*ESTABLISHED")
# the listed identity, member by member (the decoded list shows which)
set(_decoded "Decoded @APIJS.JsRoot[^\\n]*")
_server_fault(identity-type-swapped "TC_connect_client;TC_connect_bank"
  "TC_connect_client=fail:Non-matching JSON response" "TC_connect_bank=fail:Non-matching JSON response"
  LOG "TC_connect_client=${_decoded}type_ := poold" "TC_connect_bank=${_decoded}type_ := client")
# the four members the peers leave out: all of them empty, or one alone
set(_hw "hwModel := omit, hwSerialNr := omit, hwVersion := omit, fwVersion := omit")
string(REPLACE "omit" "\"\"" _hw_empty "${_hw}")
foreach(m_f hwModel:hw-model hwSerialNr:hw-serial-nr hwVersion:hw-version fwVersion:fw-version)
  string(REPLACE ":" ";" m_f "${m_f}")
  list(GET m_f 0 m)
  list(GET m_f 1 f)
  string(REPLACE "${m} := omit" "${m} := \"\"" _hw_${f} "${_hw}")
endforeach()
foreach(f_rx "identity-empty-software=software := \"\"" "identity-empty-sw-version=swVersion := \"\""
             "identity-drop-optionals=hwManufacturer := omit" "identity-empty-optionals=${_hw_empty}"
             "identity-empty-hw-model=${_hw_hw-model}" "identity-empty-hw-serial-nr=${_hw_hw-serial-nr}"
             "identity-empty-hw-version=${_hw_hw-version}" "identity-empty-fw-version=${_hw_fw-version}")
  string(FIND "${f_rx}" "=" eq)
  string(SUBSTRING "${f_rx}" 0 ${eq} f)
  math(EXPR eq "${eq} + 1")
  string(SUBSTRING "${f_rx}" ${eq} -1 rx)
  _server_fault(${f} "TC_connect_client;TC_connect_bank"
    "TC_connect_client=fail:Non-matching JSON response" "TC_connect_bank=fail:Non-matching JSON response"
    LOG "TC_connect_client=${_decoded}${rx}" "TC_connect_bank=${_decoded}${rx}")
endforeach()
_server_fault(empty-list-404 "TC_connect_client;TC_connect_bank"
  "TC_connect_client=fail:Unexpected HTTP response "
  "TC_connect_bank=fail:Unexpected HTTP response "
  LOG "TC_connect_client=${_http_ff}404" "TC_connect_bank=${_http_ff}404")
# an unknown member in a REST document is a decoding error
_server_fault(extra-json-key TC_connect_client "TC_connect_client=error"
  LOG "TC_connect_client=Invalid field name 'count'")
# a non-ASCII body arrives as a binary answer, whose text body cannot be read
_server_fault(binary-body TC_connect_client "TC_connect_client=error"
  LOG "TC_connect_client=${_ff}Unexpected .binary. HTTP response")

# The REST statuses
# a reset that keeps the slot map of the test before
_server_fault(reset-keeps-state "TC_slotmap_add;TC_slotmap_add_active_bank"
  "TC_slotmap_add=pass"
  "TC_slotmap_add_active_bank=fail:Unexpected HTTP response "
  LOG "TC_slotmap_add_active_bank=${_http_ff}400")
_server_fault(post-returns-200 "TC_slotmap_add;TC_slotmap_add_conn_cl_b;TC_conn_cl_b_slotmap_add"
  "TC_slotmap_add=fail:Unexpected HTTP response "
  "TC_slotmap_add_conn_cl_b=fail:Unexpected HTTP response "
  "TC_conn_cl_b_slotmap_add=fail:Unexpected HTTP response "
  LOG "TC_slotmap_add=${_http_ff}200" "TC_slotmap_add_conn_cl_b=${_http_ff}200"
      "TC_conn_cl_b_slotmap_add=${_http_ff}200")
# each out-of-range request is judged: one field's check lifted at a time
# (no-range-check lifts all four, but the first map it accepts holds the
# client slot, so it is the bank id's request that fails); the accepted
# map's answer echoes the number
foreach(f_n no-range-check:10000 no-range-check-bank-slot:2000 no-range-check-client-id:3000
            no-range-check-client-slot:4000 out-of-range-422:)
  string(REPLACE ":" ";" f_n "${f_n}")
  list(GET f_n 0 f)
  if(f STREQUAL "out-of-range-422")
    set(rx "${_http_ff}422")
  else()
    list(GET f_n 1 n)
    set(rx "${_http_ff}201[^\\n]*[^0-9]${n}[^0-9]")
  endif()
  _server_fault(${f} TC_slotmap_add_out_of_range
    "TC_slotmap_add_out_of_range=fail:Unexpected HTTP response "
    LOG "TC_slotmap_add_out_of_range=${rx}")
endforeach()
_server_fault(delete-by-client-slot TC_slotmap_del_new
  "TC_slotmap_del_new=fail:Unexpected HTTP response " LOG "TC_slotmap_del_new=${_http_ff}404")
_server_fault(delete-returns-204 TC_slotmap_del_new "TC_slotmap_del_new=fail:Unexpected HTTP response "
  LOG "TC_slotmap_del_new=method := \"DELETE\"[\\s\\S]*${_http_ff}204")
foreach(f_n delete-nonexistent-200:200 delete-nonexistent-400:400 reset-returns-204:204)
  string(REPLACE ":" ";" f_n "${f_n}")
  list(GET f_n 0 f)
  list(GET f_n 1 n)
  _server_fault(${f} TC_slotmap_del_nonexistant
    "TC_slotmap_del_nonexistant=fail:Unexpected HTTP response "
    LOG "TC_slotmap_del_nonexistant=${_http_ff}${n}")
endforeach()

# The slot-map table: which check failed shows by what went before it (the
# bank's connect request, its answer to the mapping request)
set(_posted_first "TC_slotmap_add;TC_slotmap_add_conn_cl_b;TC_conn_cl_b_slotmap_add")
set(_posted_first "${_posted_first};TC_slotmap_del_unack;TC_slotmap_del_active;TC_slotmap_del_active_client")
set(exp "")
set(log "")
foreach(tc ${_posted_first})
  list(APPEND exp "${tc}=fail:${_sm_only_UNACKNOWLEDGED}")
  if(tc MATCHES "cl_b")
    set(bank 1)
  else()
    set(bank 0)
  endif()
  if(NOT tc STREQUAL "TC_slotmap_add")
    list(APPEND log "${tc}=${_sm_ff}[\\s\\S]*${_out${bank}}connectBankReq")
  endif()
endforeach()
_server_fault(new-listed-unack "${_posted_first}" ${exp} LOG ${log})
_server_fault(list-slotmaps-twice TC_slotmap_add
  "TC_slotmap_add=fail:${_sms}{ ${_sm}NEW (0) }, ${_sm}NEW (0) } } }")
_server_fault(list-wrong-bank-slot TC_slotmap_add
  "TC_slotmap_add=fail:${_sms}{ { bank := { bankId := 1, slotNr := 3 }, client := { clientId := 3, slotNr := 4 }, state := NEW (0) } } }")
_server_fault(list-wrong-client-slot TC_slotmap_add
  "TC_slotmap_add=fail:${_sms}{ { bank := { bankId := 1, slotNr := 2 }, client := { clientId := 3, slotNr := 5 }, state := NEW (0) } } }")
_server_fault(no-push-on-connect TC_slotmap_del_unack
  "TC_slotmap_del_unack=fail:Timeout waiting for { version := 2, tag := ?, msg := { createMappingReq := "
  LOG "TC_slotmap_del_unack=${_stops}")
_server_fault(lazy-state "TC_slotmap_del_unack;TC_slotmap_add_conn_cl_b;TC_conn_cl_b_slotmap_add"
  "TC_slotmap_del_unack=fail:${_sm_only_NEW}"
  "TC_slotmap_add_conn_cl_b=fail:${_sm_only_NEW}"
  "TC_conn_cl_b_slotmap_add=fail:${_sm_only_NEW}"
  LOG "TC_slotmap_add_conn_cl_b=${_in1}createMappingReq" "TC_conn_cl_b_slotmap_add=${_in1}createMappingReq")
_server_fault(eager-activate "TC_slotmap_del_unack;TC_slotmap_add_conn_cl_b;TC_conn_cl_b_slotmap_add"
  "TC_slotmap_del_unack=fail:${_sm_only_ACTIVE}"
  "TC_slotmap_add_conn_cl_b=fail:${_sm_only_ACTIVE}"
  "TC_conn_cl_b_slotmap_add=fail:${_sm_only_ACTIVE}")
# the check of ACTIVE fails, after the bank acknowledged the map; its client
# is then never attached, and a test with a client ends through the guard (a
# map listed wrong but ACTIVE inside attaches it)
_none(_no_config0 "${_in0}configClientBankReq")
_server_fault(no-activate TC_slotmap_del_active "TC_slotmap_del_active=fail:${_sm_only_UNACKNOWLEDGED}"
  LOG "TC_slotmap_del_active=${_out0}createMappingRes[\\s\\S]*${_sm_ff}")
foreach(tc TC_slotmap_add_conn_cl_b TC_conn_cl_b_slotmap_add)
  string(REPLACE "TC_" "" at ${tc})
  _server_fault(no-activate ${tc} "${tc}=fail:${_sm_only_UNACKNOWLEDGED}"
    LOG "${tc}=${_out1}createMappingRes[\\s\\S]*${_sm_ff}" "${tc}=${_no_config0}" AT ${at}
    COST 61)  # the client waits for its attach until the guard
endforeach()
# the other tests that reach ACTIVE are in the row of no-activate; the map
# is ACTIVE inside, so its deletion still detaches the client
_server_fault(stale-active-state "TC_slotmap_del_active_client;TC_slotmap_add_active_bank"
  "TC_slotmap_del_active_client=fail:${_sm_only_UNACKNOWLEDGED}"
  "TC_slotmap_add_active_bank=fail:${_sm_only_UNACKNOWLEDGED}"
  LOG "TC_slotmap_del_active_client=${_out0}createMappingRes[\\s\\S]*${_sm_ff}"
      "TC_slotmap_del_active_client=${_out0}removeMappingRes[\\s\\S]*${_out1}configClientBankRes"
      "TC_slotmap_add_active_bank=${_out0}createMappingRes[\\s\\S]*${_sm_ff}")
_server_fault(keep-deleted-entry "TC_slotmap_del_unack;TC_slotmap_del_active;TC_slotmap_del_active_client"
  "TC_slotmap_del_unack=fail:${_sm_only_DELETE_REQ}"
  "TC_slotmap_del_active=fail:${_sm_only_DELETE_REQ}"
  "TC_slotmap_del_active_client=fail:${_sm_only_DELETE_REQ}")

# The server's requests to the peers. Each waiting step takes only the
# request it expects: anything else ends the test through the guard, and the
# log shows what came instead (or that nothing came). One guard case a row.
set(_guard "Timeout of T_guard")
set(_create_slot "createMappingReq := . client := . clientId := 3, slotNr := ")
set(_create_wrong_client-slot "${_create_slot}5 .")
set(_create_wrong_bank-slot "${_create_slot}4 ., bank := . bankId := 1, slotNr := 3 .")
foreach(field client-slot bank-slot)
  set(f create-wrong-${field})
  set(rx "${_create_wrong_${field}}")
  _server_fault(${f} "TC_slotmap_del_unack;TC_slotmap_add_active_bank"
    "TC_slotmap_del_unack=fail:Received unexpected TVAKO"
    "TC_slotmap_add_active_bank=fail:${_guard}"
    LOG "TC_slotmap_del_unack=${_ff}Received unexpected TVAKO[^\\n]*${rx}" "TC_slotmap_del_unack=${_stops}"
        "TC_slotmap_add_active_bank=${_in0}${rx}")
  foreach(tc_bank TC_slotmap_add_conn_cl_b:1 TC_conn_cl_b_slotmap_add:1 TC_slotmap_del_active:0
                  TC_slotmap_del_active_client:0)
    string(REPLACE ":" ";" tc_bank "${tc_bank}")
    list(GET tc_bank 0 tc)
    list(GET tc_bank 1 bank)
    string(REPLACE "TC_" "" at ${tc})
    _server_fault(${f} ${tc} "${tc}=fail:${_guard}" LOG "${tc}=${_in${bank}}${rx}" AT ${at})
  endforeach()
endforeach()
# a map posted for a connected bank that is never sent, or sent after the guard
_none(_no_create "createMappingReq")
foreach(f_st no-push-on-post:NEW late-push-on-post:UNACKNOWLEDGED)
  string(REPLACE ":" ";" f_st "${f_st}")
  list(GET f_st 0 f)
  list(GET f_st 1 st)
  _server_fault(${f} TC_slotmap_add_active_bank "TC_slotmap_add_active_bank=fail:${_guard}"
    LOG "TC_slotmap_add_active_bank=statuscode := 201[^\\n]*state[^A-Z]*${st}[^A-Z]"
        "TC_slotmap_add_active_bank=${_no_create}")
endforeach()
# the client of an ACTIVE map is not attached, or to another bank slot
_server_fault(no-client-config TC_slotmap_add_conn_cl_b "TC_slotmap_add_conn_cl_b=fail:${_guard}"
  LOG "TC_slotmap_add_conn_cl_b=${_out1}createMappingRes" "TC_slotmap_add_conn_cl_b=${_no_config0}")
set(rx "configClientBankReq := . bankSlot := . bankId := 1, slotNr := 3 .")
_server_fault(config-wrong-bank-slot TC_slotmap_add_conn_cl_b "TC_slotmap_add_conn_cl_b=fail:${_guard}"
  LOG "TC_slotmap_add_conn_cl_b=${_in0}${rx}")
_server_fault(config-wrong-bank-slot TC_conn_cl_b_slotmap_add "TC_conn_cl_b_slotmap_add=fail:${_guard}"
  LOG "TC_conn_cl_b_slotmap_add=${_in0}${rx}" AT conn_cl_b_slotmap_add)
_server_fault(config-wrong-bank-slot TC_slotmap_del_active_client "TC_slotmap_del_active_client=fail:${_guard}"
  LOG "TC_slotmap_del_active_client=${_in1}${rx}" AT slotmap_del_active_client)
# the removal of a deleted map is not sent, or names other slots
_none(_no_remove "${_in0}removeMappingReq")
_server_fault(no-remove-req TC_slotmap_del_active "TC_slotmap_del_active=fail:${_guard}"
  LOG "TC_slotmap_del_active=method := \"DELETE\"" "TC_slotmap_del_active=${_no_remove}")
set(_remove_slot "removeMappingReq := . client := . clientId := 3, slotNr := ")
set(_remove_wrong_client-slot "${_remove_slot}5 .")
set(_remove_wrong_bank-slot "${_remove_slot}4 ., bank := . bankId := 1, slotNr := 3 .")
foreach(field client-slot bank-slot)
  set(f remove-wrong-${field})
  _server_fault(${f} TC_slotmap_del_active "TC_slotmap_del_active=fail:${_guard}"
    LOG "TC_slotmap_del_active=${_in0}${_remove_wrong_${field}}")
  _server_fault(${f} TC_slotmap_del_active_client "TC_slotmap_del_active_client=fail:${_guard}"
    LOG "TC_slotmap_del_active_client=${_in0}${_remove_wrong_${field}}" AT slotmap_del_active_client)
endforeach()
# the client of a deleted ACTIVE map is not detached, or not to 0.0.0.0:0
set(_config1 "${_in1}configClientBankReq")
_none(_one_config1 "${_config1}[\\s\\S]*${_config1}")
_server_fault(no-client-detach TC_slotmap_del_active_client "TC_slotmap_del_active_client=fail:${_guard}"
  LOG "TC_slotmap_del_active_client=${_out0}removeMappingRes" "TC_slotmap_del_active_client=${_one_config1}")
foreach(f_rx "detach-with-bank-address:${_config1}[\\s\\S]*${_config1}[^\\n]*7F000001'O ., port_ := 9999 "
             "detach-with-bank-ip:${_config1}[^\\n]*7F000001'O ., port_ := 0 "
             "detach-with-bank-port:${_config1}[^\\n]*'00000000'O ., port_ := 9999 ")
  string(FIND "${f_rx}" ":" colon)
  string(SUBSTRING "${f_rx}" 0 ${colon} f)
  math(EXPR colon "${colon} + 1")
  string(SUBSTRING "${f_rx}" ${colon} -1 rx)
  _server_fault(${f} TC_slotmap_del_active_client "TC_slotmap_del_active_client=fail:${_guard}"
    LOG "TC_slotmap_del_active_client=${rx}")
endforeach()
# an identity acknowledge that only the peer's default takes (the bank link's
# wait for the removal request) is harmless: the removal is still answered
_server_fault(id-ack-before-remove TC_slotmap_del_active "TC_slotmap_del_active=pass"
  LOG "TC_slotmap_del_active=${_out0}removeMappingRes")

# A server that does what it must, but just later than the test allows
_server_fault(late-idle-drop TC_connect_and_nothing "TC_connect_and_nothing=fail:Timeout waiting for disconnect"
  LOG "TC_connect_and_nothing=${_no_errorind}")
_none(_no_down "ASP_IPA_EVENT_DOWN")
# the suite's endpoint answered the identity request (ID_RESP)
set(_id_resp_sent "Sent on IPA_PORT[^\\n]*streamId := IPA_STREAM_CCM \\(254\\), streamIdExt := omit, msg := '05")
_server_fault(late-id-ack TC_connect_client "TC_connect_client=fail:Timeout waiting for ASP_IPA_EVENT_ID_ACK"
  LOG "TC_connect_client=${_id_resp_sent}" "TC_connect_client=${_no_down}" "TC_connect_client=${_stops}")
_server_fault(late-connect-res TC_connect_client
  "TC_connect_client=fail:Timeout waiting for { version := 2, tag := ?, msg := { connectClientRes := { identity := ?, result := ok (0) } } }"
  LOG "TC_connect_client=${_stops}")
_server_fault(late-duplicate-close TC_connect_client_duplicate
  "TC_connect_client_duplicate=fail:Timeout expecting disconnect"
  LOG "TC_connect_client_duplicate=${_no_errorind}" "TC_connect_client_duplicate=${_stops}")
# the first request, the reset, is not answered in time
_server_fault(slow-rest TC_slotmap_del_nonexistant "TC_slotmap_del_nonexistant=fail:Timeout waiting for HTTP response"
  LOG "TC_slotmap_del_nonexistant=global-reset\"(?:(?!statuscode := )[\\s\\S])*${_ff}Timeout waiting for HTTP response"
      "TC_slotmap_del_nonexistant=${_stops}")

# Nothing listening, or only the card-protocol side
zavik_suite_test(NAME server_absent CFG ${_cfg}
  CASES TC_connect_and_nothing TC_connect_client
  EXPECT "TC_connect_and_nothing=fail:Could not connect IPA socket from"
         "TC_connect_client=fail:HTTP connection to client failed"
  LOG "TC_connect_client=${_stops}")
