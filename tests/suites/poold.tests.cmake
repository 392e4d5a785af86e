# The SIM-bank daemon test module against the reference daemon, which reads
# the card through pcscd and the virtual reader driver: every test case
# passes against the correct daemon, and each fault of the daemon is caught
# by the test case that exists to catch it, at the step that catches it: the
# expected reason names the message and its fields, or the wait that ran out;
# where the reason cannot tell, a log pattern names what the test saw.
include(${CURRENT_PART_DIR}/suites.cmake)

set(_poold "bin/zavik-ref-poold")
set(_cfg suites/ZavikPoold_Tests.cfg)

zavik_suite_test(NAME poold_suite CFG ${_cfg} PCSCD FIXTURES "${_poold}" WAIT_PORTS 9999)

# _poold_fault(fault cases expect... [LOG tc=regex...] [TIMEOUT s])
function(_poold_fault fault cases)
  cmake_parse_arguments(F "" "TIMEOUT" "LOG" ${ARGN})
  zavik_suite_test(NAME poold_fault_${fault} CFG ${_cfg} PCSCD TIMEOUT ${F_TIMEOUT}
    FIXTURES "${_poold} --fault=${fault}" WAIT_PORTS 9999
    CASES ${cases} EXPECT ${F_UNPARSED_ARGUMENTS} LOG ${F_LOG})
endfunction()

# The daemon's identity, as the reasons show it in its answers
set(_pid "{ type_ := poold (2), name := \"zavik-ref-poold\", software := \"zavik-ref-poold\", swVersion := \"0.1\", hwManufacturer := omit, hwModel := omit, hwSerialNr := omit, hwVersion := omit, fwVersion := omit }")
# Log patterns. A wait of timer T during which nothing came on the server link:
set(_quiet_srv [=[Start timer T: \d+ s\n(?:(?!.*enqueued on TAVKO_SRV)[^\n]*\n)*[^\n]*Timeout T: ]=])
# an ErrorInd that came to the client before the drop, or none at all:
set(_error_ind [=[enqueued on TAVKO\[0\][^\n]*errorInd := ]=])
set(_no_error_ind [=[\A(?![\s\S]*errorInd := )]=])

# ---- the server link: handshake, announcement, giving up ----
# nothing comes within the 20 s of the test: a daemon that never gives up
# and one that gives up 1 s after the test stops waiting look the same
foreach(f no-connectbank-timeout late-connectbank-timeout)
  _poold_fault(${f} TC_connectBankReq_timeout
    "TC_connectBankReq_timeout=fail:Timeout waiting for disconnect"
    LOG "TC_connectBankReq_timeout=${_quiet_srv}")
endforeach()
# the unanswered link stays, a new one comes up beside it
_poold_fault(leak-server-link TC_connectBankReq_timeout
  "TC_connectBankReq_timeout=fail:Timeout waiting for disconnect"
  LOG "TC_connectBankReq_timeout=connectBankReq := [\\s\\S]*enqueued on TAVKO_SRV\\[0\\][^\\n]*ASP_IPA_EVENT_UP")
# the request comes 1 s after the 10 s that the listening side waits for it
# (one that comes 61 s after, as with stalled-bank-req, looks the same here)
_poold_fault(late-bank-req TC_connectBankReq_timeout
  "TC_connectBankReq_timeout=fail:TAVKO_SRV[0]: Timeout waiting for { version := 2, tag := ?, msg := { connectBankReq := ")
# an ErrorInd where the request must be: both waits for it judge the kind
# (the second test case gets the daemon's third PDU)
_poold_fault(error-before-announce "TC_connectBankReq;TC_connectBankReq_timeout"
  "TC_connectBankReq=fail:TAVKO_SRV[0]: expected ConnectBankReq, received { version := 2, tag := 1, msg := { errorInd := "
  "TC_connectBankReq_timeout=fail:TAVKO_SRV[0]: Received unexpected TVAKO{ version := 2, tag := "
  LOG [=[TC_connectBankReq_timeout=fail reason: "TAVKO_SRV\[0\]: Received unexpected TVAKO\{ version := 2, tag := \d+, msg := \{ errorInd := ]=])
set(_bank_req "fail:TAVKO_SRV[0]: expected ConnectBankReq, received { version := 2, tag := 1, msg := { connectBankReq := { identity := ${_pid}")
_poold_fault(wrong-bank-id TC_connectBankReq "TC_connectBankReq=${_bank_req}, bankId := 2, numberOfSlots := 8,")
_poold_fault(wrong-slot-count TC_connectBankReq "TC_connectBankReq=${_bank_req}, bankId := 1, numberOfSlots := 9,")
# identity responses that the listening side does not acknowledge: the
# daemon gives up the handshake; the log shows which elements it sent
foreach(f "bad-id-resp;IDTAG_SER_NR" "name-tag-twice;IDTAG_NAME[^\\n]*IDTAG_NAME"
    "unit-id-tag-twice;IDTAG_UNIT_ID[^\\n]*IDTAG_UNIT_ID")
  list(GET f 0 fault)
  list(GET f 1 elements)
  _poold_fault(${fault} TC_connectBankReq
    "TC_connectBankReq=fail:TAVKO_SRV[0]: peer disconnected during connection set-up"
    LOG "TC_connectBankReq=${elements}[^\\n]* mismatch")
endforeach()
# the identity comes 0.5-1.5 s after the 20 s that the listening side waits
_poold_fault(late-id-resp TC_connectBankReq
  "TC_connectBankReq=fail:TAVKO_SRV[0]: timeout waiting for the peer to connect")
_poold_fault(early-bank-req TC_connectBankReq
  "TC_connectBankReq=fail:TAVKO_SRV[0]: unexpected message during connection set-up")
_poold_fault(drop-after-handshake TC_connectBankReq
  "TC_connectBankReq=fail:TAVKO_SRV[0]: link lost while waiting for ConnectBankReq")
# the request comes 1-2 s after the 60 s guard, which must end the wait
_poold_fault(stalled-bank-req TC_connectBankReq "TC_connectBankReq=fail:Timeout of T_guard"
  LOG "TC_connectBankReq=ASP_IPA_EVENT_ID_RESP[^\\n]*\\n(?:(?!.*enqueued on TAVKO_SRV)[^\\n]*\\n)*[^\\n]*Timeout g_T_guard"
  TIMEOUT 110)

# ---- the server's requests: each answered once, with its kind and result ----
set(_unexp "fail:TAVKO_SRV[0]: Received unexpected TVAKO")
set(_res "${_unexp}{ version := 2, tag := 0, msg := ")
_poold_fault(reject-slot-zero TC_createMapping
  "TC_createMapping=${_res}{ createMappingRes := { result := illegalSlotId")
_poold_fault(remove-not-found "TC_removeMapping;TC_removeMapping_connected"
  "TC_removeMapping=${_res}{ removeMappingRes := { result := unknownSlotmap"
  "TC_removeMapping_connected=${_res}{ removeMappingRes := { result := unknownSlotmap")
# every create that must succeed is judged, the first of a pair too
set(_stored_cases TC_createMapping TC_removeMapping_connected TC_createMapping_busySlot TC_removeMapping
  TC_createMapping_clientConnect TC_createMapping_exchangeTPDU)
set(_stored_exp "")
foreach(c ${_stored_cases})
  list(APPEND _stored_exp "${c}=${_res}{ createMappingRes := { result := unknownSlotmap")
endforeach()
_poold_fault(stored-but-refused "${_stored_cases}" ${_stored_exp})
_poold_fault(refuse-remap-connected TC_createMapping_connectClient_changeMapping
  "TC_createMapping_connectClient_changeMapping=${_res}{ createMappingRes := { result := identityInUse")
# every reset is judged by its result
set(_reset_cases TC_createMapping TC_createMapping_busySlot TC_createMapping_invalidSlot
  TC_createMapping_invalidBank TC_removeMapping_unknownMap TC_removeMapping TC_createMapping_clientConnect
  TC_createMapping_clientReconnect TC_createMapping_connectClient_changeMapping
  TC_createMapping_connectClient_recreateMapping TC_createMapping_exchangeTPDU)
set(_reset_exp "")
foreach(c ${_reset_cases})
  list(APPEND _reset_exp "${c}=${_res}{ resetStateRes := { result := unknownSlotmap")
endforeach()
_poold_fault(reset-empty-unknown "${_reset_cases}" ${_reset_exp})
_poold_fault(reject-map-connected "TC_clientConnect_createMapping;TC_removeMapping_connected"
  "TC_clientConnect_createMapping=${_res}{ createMappingRes := { result := illegalClientId"
  "TC_removeMapping_connected=${_res}{ createMappingRes := { result := illegalClientId")
# the second creation is refused, after the first was accepted
set(_first_ok [=[Receive operation on port TAVKO_SRV\[0\][^\n]*createMappingRes := \{ result := ok]=])
_poold_fault(reject-same-mapping "TC_createMapping_busySlot;TC_createMapping_connectClient_recreateMapping"
  "TC_createMapping_busySlot=${_res}{ createMappingRes := { result := illegalSlotId"
  "TC_createMapping_connectClient_recreateMapping=${_res}{ createMappingRes := { result := illegalSlotId"
  LOG "TC_createMapping_busySlot=${_first_ok}" "TC_createMapping_connectClient_recreateMapping=${_first_ok}")
# accepted: the answer to the creation, not to the reset before it
set(_create_sent [=[Sent on TAVKO_SRV\[0\][^\n]*createMappingReq := ]=])
_poold_fault(no-slot-check TC_createMapping_invalidSlot
  "TC_createMapping_invalidSlot=${_res}{ createMappingRes := { result := ok"
  LOG "TC_createMapping_invalidSlot=${_create_sent}")
_poold_fault(no-bank-check TC_createMapping_invalidBank
  "TC_createMapping_invalidBank=${_res}{ createMappingRes := { result := ok"
  LOG "TC_createMapping_invalidBank=${_create_sent}")
_poold_fault(remove-unknown-ok TC_removeMapping_unknownMap
  "TC_removeMapping_unknownMap=${_res}{ removeMappingRes := { result := ok")
# refused with the code next to the right one
_poold_fault(swap-slot-bank-codes "TC_createMapping_invalidSlot;TC_createMapping_invalidBank"
  "TC_createMapping_invalidSlot=${_res}{ createMappingRes := { result := illegalBankId"
  "TC_createMapping_invalidBank=${_res}{ createMappingRes := { result := illegalSlotId")
_poold_fault(remove-unknown-illegal-slot TC_removeMapping_unknownMap
  "TC_removeMapping_unknownMap=${_res}{ removeMappingRes := { result := illegalSlotId")
# each refusal must carry its own code, not just any error
_poold_fault(one-refusal-code
  "TC_createMapping_invalidSlot;TC_createMapping_invalidBank;TC_removeMapping_unknownMap;TC_clientConnect_missingSlot"
  "TC_createMapping_invalidSlot=${_res}{ createMappingRes := { result := identityInUse"
  "TC_createMapping_invalidBank=${_res}{ createMappingRes := { result := identityInUse"
  "TC_removeMapping_unknownMap=${_res}{ removeMappingRes := { result := identityInUse"
  "TC_clientConnect_missingSlot=fail:Received unexpected TVAKO{ version := 2, tag := 0, msg := { connectClientRes := { identity := ${_pid}, result := identityInUse")
# a reset that keeps the mapping of the test before: the removal of a
# mapping this test never made succeeds, as with remove-unknown-ok
_poold_fault(reset-noop "TC_createMapping;TC_removeMapping_unknownMap"
  "TC_createMapping=pass" "TC_removeMapping_unknownMap=${_res}{ removeMappingRes := { result := ok")
# answers of another kind
_poold_fault(create-res-for-reset TC_createMapping
  "TC_createMapping=${_res}{ createMappingRes := { result := ok")
_poold_fault(reset-res-for-create TC_createMapping
  "TC_createMapping=${_res}{ resetStateRes := { result := ok")
_poold_fault(create-res-for-remove TC_removeMapping
  "TC_removeMapping=${_res}{ createMappingRes := { result := ok"
  LOG [=[TC_removeMapping=Sent on TAVKO_SRV\[0\][^\n]*removeMappingReq := ]=])
_poold_fault(drop-on-reset TC_createMapping
  "TC_createMapping=fail:TAVKO_SRV[0]: Received unexpected != TVAKO")

# ---- clients: accepted, refused, dropped or kept ----
set(_conn_res "fail:Received unexpected TVAKO{ version := 2, tag := 0, msg := { connectClientRes := { identity := ${_pid}, result := ")
_poold_fault(accept-missing-slot TC_clientConnect_missingSlot
  "TC_clientConnect_missingSlot=${_conn_res}ok")
_poold_fault(nocard-missing-slot TC_clientConnect_missingSlot
  "TC_clientConnect_missingSlot=${_conn_res}cardNotPresent")
_poold_fault(reject-unmapped-client TC_clientConnect_unknown
  "TC_clientConnect_unknown=${_conn_res}illegalClientId")
# the handshake and the answer must come in time (4 s, 10 s): each comes 1 s late
_poold_fault(late-id-ack TC_clientConnect_unknown
  "TC_clientConnect_unknown=fail:Timeout waiting for ASP_IPA_EVENT_ID_ACK")
_poold_fault(late-connect-answer TC_clientConnect_unknown
  "TC_clientConnect_unknown=fail:Timeout waiting for { version := 2, tag := ?, msg := { connectClientRes := ")
_poold_fault(slot-busy-after-map TC_createMapping_clientConnect
  "TC_createMapping_clientConnect=${_conn_res}identityInUse")
# the second connection is refused, after the first was accepted
_poold_fault(no-release-on-close TC_createMapping_clientReconnect
  "TC_createMapping_clientReconnect=${_conn_res}identityInUse"
  LOG [=[TC_createMapping_clientReconnect=Receive operation on port TAVKO\[0\][^\n]*connectClientRes[^\n]*result := cardNotPresent]=])
# drops that do not come in the 10 s (5 s) the test waits: never, or 1 s
# after the wait, look the same; an ErrorInd before the drop is seen
foreach(f keep-client-after-reject late-drop)
  set(_cases TC_clientConnect_missingSlot)
  if(f STREQUAL "late-drop")
    list(APPEND _cases TC_removeMapping_connected)
  endif()
  set(_exp "")
  set(_log "")
  foreach(c ${_cases})
    list(APPEND _exp "${c}=fail:Timeout expecting disconnect")
    list(APPEND _log "${c}=${_no_error_ind}")
  endforeach()
  _poold_fault(${f} "${_cases}" ${_exp} LOG ${_log})
endforeach()
_poold_fault(keep-client-on-remove TC_removeMapping_connected
  "TC_removeMapping_connected=fail:Timeout expecting disconnect"
  LOG "TC_removeMapping_connected=${_no_error_ind}")
foreach(f keep-client-on-remap late-remap-drop)
  _poold_fault(${f} TC_createMapping_connectClient_changeMapping
    "TC_createMapping_connectClient_changeMapping=fail:Timeout waiting for client being disconnected"
    LOG "TC_createMapping_connectClient_changeMapping=${_no_error_ind}")
endforeach()
# a client dropped 1 s before the answer passes: its link-down waits on the
# client link while the test waits for the answer on the server link
set(_down_first [=[enqueued on TAVKO\[0\][^\n]*ASP_IPA_EVENT_DOWN[\s\S]*enqueued on TAVKO_SRV\[0\][^\n]*]=])
_poold_fault(drop-before-answer "TC_removeMapping_connected;TC_createMapping_connectClient_changeMapping"
  "TC_removeMapping_connected=pass" "TC_createMapping_connectClient_changeMapping=pass"
  LOG "TC_removeMapping_connected=${_down_first}removeMappingRes := "
      "TC_createMapping_connectClient_changeMapping=${_down_first}createMappingRes := ")
# not dropped, acknowledged again: a link event that is no link-down
_poold_fault(id-ack-on-remap TC_createMapping_connectClient_changeMapping
  "TC_createMapping_connectClient_changeMapping=fail:Unexpected TAVKO on client connection"
  LOG [=[TC_createMapping_connectClient_changeMapping=clientId := 987[\s\S]*enqueued on TAVKO\[0\][^\n]*ASP_IPA_EVENT_ID_ACK]=])
_poold_fault(notify-before-close
  "TC_clientConnect_missingSlot;TC_removeMapping_connected;TC_createMapping_connectClient_changeMapping"
  "TC_clientConnect_missingSlot=fail:Timeout expecting disconnect"
  "TC_removeMapping_connected=fail:Timeout expecting disconnect"
  "TC_createMapping_connectClient_changeMapping=fail:Unexpected TAVKO on client connection"
  LOG "TC_clientConnect_missingSlot=${_error_ind}" "TC_removeMapping_connected=${_error_ind}"
      "TC_createMapping_connectClient_changeMapping=${_error_ind}")
# the client must stay for all of 5 s: a drop at once and one after 4 s
# differ only in time
foreach(f drop-client-on-same-mapping late-drop-on-same-mapping)
  _poold_fault(${f} TC_createMapping_connectClient_recreateMapping
    "TC_createMapping_connectClient_recreateMapping=fail:Unexpected client disconnect")
endforeach()

# ---- the card: ATR and TPDUs ----
_poold_fault(nocard-with-card TC_createMapping_exchangeTPDU
  "TC_createMapping_exchangeTPDU=${_conn_res}cardNotPresent")
_poold_fault(no-set-atr TC_createMapping_exchangeTPDU
  "TC_createMapping_exchangeTPDU=fail:Timeout waiting for { version := 2, tag := ?, msg := { setAtrReq := ")
# the card gets no command it answers: the exchange blocks until the 60 s
# guard, which must end the test well within the row's 110 s; the log shows
# what the card got: nothing, a reset, or the tenth command altered
set(_card_rx "mapped to @VPCD_Codec.VPCD_RecvFrom[^\\n]*")
foreach(f "no-apdu-forward;Sent on TAVKO\\[0\\][^\\n]*tpduModemToCard[^\\n]*\\n(?:(?!.*${_card_rx}u := \\{ (data|ctrl := VPCD_CTRL_RESET))[^\\n]*\\n)*[^\\n]*Timeout g_T_guard"
    "send-reset;${_card_rx}ctrl := VPCD_CTRL_RESET"
    "alter-command;${_card_rx}data := 'A0A40000023F01'O")
  list(GET f 0 fault)
  list(GET f 1 seen)
  _poold_fault(${fault} TC_createMapping_exchangeTPDU
    "TC_createMapping_exchangeTPDU=fail:Timeout of T_guard"
    LOG "TC_createMapping_exchangeTPDU=${seen}" TIMEOUT 110)
endforeach()
# only the tenth answer is altered: every exchange is judged
_poold_fault(alter-answer TC_createMapping_exchangeTPDU
  "TC_createMapping_exchangeTPDU=fail:Expected '9000'O from card, but got '9001'O")
set(_tpdu_rx "fail:Received unexpected TVAKO{ version := 2, tag := 3, msg := { tpduCardToModem := ")
_poold_fault(wrong-bank-slot-in-answer TC_createMapping_exchangeTPDU
  "TC_createMapping_exchangeTPDU=${_tpdu_rx}{ fromBankSlot := { bankId := 1, slotNr := 1 }, toClientSlot := { clientId := 23, slotNr := 0 }")
_poold_fault(wrong-client-slot-in-answer TC_createMapping_exchangeTPDU
  "TC_createMapping_exchangeTPDU=${_tpdu_rx}{ fromBankSlot := { bankId := 1, slotNr := 0 }, toClientSlot := { clientId := 23, slotNr := 1 }")
_poold_fault(answer-as-modem-to-card TC_createMapping_exchangeTPDU
  "TC_createMapping_exchangeTPDU=fail:Received unexpected TVAKO{ version := 2, tag := 3, msg := { tpduModemToCard := { fromClientSlot := { clientId := 23, slotNr := 0 }, toBankSlot := { bankId := 1, slotNr := 0 }")
_poold_fault(wrong-client-slot-in-atr TC_createMapping_exchangeTPDU
  "TC_createMapping_exchangeTPDU=fail:Received unexpected TVAKO{ version := 2, tag := 2, msg := { setAtrReq := { slot := { clientId := 23, slotNr := 1 }")
_poold_fault(atr-as-tpdu TC_createMapping_exchangeTPDU
  "TC_createMapping_exchangeTPDU=fail:Received unexpected TVAKO{ version := 2, tag := 2, msg := { tpduCardToModem := { fromBankSlot := { bankId := 1, slotNr := 0 }, toClientSlot := { clientId := 23, slotNr := 0 }, flags := { tpduHeaderPresent := false, finalPart := true, procByteContinueTx := false, procByteContinueRx := false }, data := '3B9F96801FC78031A073BE21136743200718000001A5'O")

# Nothing listening for clients, and no virtual reader
zavik_suite_test(NAME poold_absent CFG ${_cfg}
  CASES TC_clientConnect_unknown TC_createMapping_exchangeTPDU
  EXPECT "TC_clientConnect_unknown=fail:Could not connect IPA socket from"
         "TC_createMapping_exchangeTPDU=fail:Could not connect to VPCD at \"127.0.0.1\":35963, check your configuration")
# The server's port taken (by the daemon, set to listen there for clients)
zavik_suite_test(NAME poold_server_port_taken CFG ${_cfg} PCSCD
  FIXTURES "${_poold} --port 9998" WAIT_PORTS 9998
  CASES TC_connectBankReq
  EXPECT "TC_connectBankReq=fail:Could not listen IPA socket \"127.0.0.1\":9998, check your configuration")
