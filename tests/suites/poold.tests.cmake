# The SIM-bank daemon test module against the reference daemon, which reads
# the card through pcscd and the virtual reader driver: every test case
# passes against the correct daemon, and each fault of the daemon is caught
# by the test case that exists to catch it.
include(${CURRENT_PART_DIR}/suites.cmake)

set(_poold "bin/zavik-ref-poold")
set(_cfg suites/ZavikPoold_Tests.cfg)

zavik_suite_test(NAME poold_suite CFG ${_cfg} PCSCD FIXTURES "${_poold}" WAIT_PORTS 9999)

# _poold_fault(fault cases expect... [TIMEOUT s])
function(_poold_fault fault cases)
  cmake_parse_arguments(F "" "TIMEOUT" "" ${ARGN})
  zavik_suite_test(NAME poold_fault_${fault} CFG ${_cfg} PCSCD TIMEOUT ${F_TIMEOUT}
    FIXTURES "${_poold} --fault=${fault}" WAIT_PORTS 9999
    CASES ${cases} EXPECT ${F_UNPARSED_ARGUMENTS})
endfunction()

set(_unexp "fail:TAVKO_SRV[0]: Received unexpected TVAKO")
# a daemon that gives up far later than 20 s fails as one that never does
foreach(f no-connectbank-timeout late-connectbank-timeout)
  _poold_fault(${f} TC_connectBankReq_timeout
    "TC_connectBankReq_timeout=fail:Timeout waiting for disconnect")
endforeach()
foreach(f wrong-bank-id wrong-slot-count)
  _poold_fault(${f} TC_connectBankReq
    "TC_connectBankReq=fail:TAVKO_SRV[0]: expected ConnectBankReq, received")
endforeach()
_poold_fault(bad-id-resp TC_connectBankReq
  "TC_connectBankReq=fail:TAVKO_SRV[0]: peer disconnected during connection set-up")
# the main check of each mapping test: the answer's result
set(_res "${_unexp}{ version := 2, tag := 0, msg := ")
_poold_fault(reject-slot-zero TC_createMapping
  "TC_createMapping=${_res}{ createMappingRes := { result := illegalSlotId")
_poold_fault(remove-not-found "TC_removeMapping;TC_removeMapping_connected"
  "TC_removeMapping=${_res}{ removeMappingRes := { result := unknownSlotmap"
  "TC_removeMapping_connected=${_res}{ removeMappingRes := { result := unknownSlotmap")
# every create that must succeed is judged, the first of a pair too
_poold_fault(stored-but-refused
  "TC_removeMapping_connected;TC_createMapping_busySlot;TC_removeMapping;TC_createMapping_clientConnect;TC_createMapping_exchangeTPDU"
  "TC_removeMapping_connected=${_res}{ createMappingRes := { result := illegalSlotId"
  "TC_createMapping_busySlot=${_res}{ createMappingRes := { result := illegalSlotId"
  "TC_removeMapping=${_res}{ createMappingRes := { result := illegalSlotId"
  "TC_createMapping_clientConnect=${_res}{ createMappingRes := { result := illegalSlotId"
  "TC_createMapping_exchangeTPDU=${_res}{ createMappingRes := { result := illegalSlotId")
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
_poold_fault(reject-map-connected TC_clientConnect_createMapping
  "TC_clientConnect_createMapping=${_res}{ createMappingRes := { result := illegalClientId")
_poold_fault(reject-same-mapping "TC_createMapping_busySlot;TC_createMapping_connectClient_recreateMapping"
  "TC_createMapping_busySlot=${_unexp}" "TC_createMapping_connectClient_recreateMapping=${_unexp}")
_poold_fault(no-slot-check TC_createMapping_invalidSlot "TC_createMapping_invalidSlot=${_unexp}")
_poold_fault(no-bank-check TC_createMapping_invalidBank "TC_createMapping_invalidBank=${_unexp}")
_poold_fault(remove-unknown-ok TC_removeMapping_unknownMap "TC_removeMapping_unknownMap=${_unexp}")
# each refusal must carry its own code, not just any error
_poold_fault(one-refusal-code
  "TC_createMapping_invalidSlot;TC_createMapping_invalidBank;TC_removeMapping_unknownMap;TC_clientConnect_missingSlot"
  "TC_createMapping_invalidSlot=${_res}{ createMappingRes := { result := identityInUse"
  "TC_createMapping_invalidBank=${_res}{ createMappingRes := { result := identityInUse"
  "TC_removeMapping_unknownMap=${_res}{ removeMappingRes := { result := identityInUse"
  "TC_clientConnect_missingSlot=fail:Received unexpected TVAKO{ version := 2, tag := 0, msg := { connectClientRes := { identity := { type_ := poold (2), name := \"zavik-ref-poold\", software := \"zavik-ref-poold\", swVersion := \"0.1\", hwManufacturer := omit, hwModel := omit, hwSerialNr := omit, hwVersion := omit, fwVersion := omit }, result := identityInUse")
# a reset that keeps the mapping of the test before
_poold_fault(reset-noop "TC_createMapping;TC_removeMapping_unknownMap"
  "TC_createMapping=pass" "TC_removeMapping_unknownMap=${_unexp}")
_poold_fault(accept-missing-slot TC_clientConnect_missingSlot
  "TC_clientConnect_missingSlot=fail:Received unexpected TVAKO")
_poold_fault(keep-client-after-reject TC_clientConnect_missingSlot
  "TC_clientConnect_missingSlot=fail:Timeout expecting disconnect")
_poold_fault(reject-unmapped-client TC_clientConnect_unknown
  "TC_clientConnect_unknown=fail:Received unexpected TVAKO")
# the handshake and the answer must come in time (4 s, 10 s)
_poold_fault(late-id-ack TC_clientConnect_unknown
  "TC_clientConnect_unknown=fail:Timeout waiting for ASP_IPA_EVENT_ID_ACK")
_poold_fault(late-connect-answer TC_clientConnect_unknown
  "TC_clientConnect_unknown=fail:Timeout waiting for ")
_poold_fault(slot-busy-after-map TC_createMapping_clientConnect
  "TC_createMapping_clientConnect=fail:Received unexpected TVAKO{ version := 2, tag := 0, msg := { connectClientRes := ")
_poold_fault(no-release-on-close TC_createMapping_clientReconnect
  "TC_createMapping_clientReconnect=fail:Received unexpected TVAKO")
_poold_fault(keep-client-on-remove TC_removeMapping_connected
  "TC_removeMapping_connected=fail:Timeout expecting disconnect")
_poold_fault(keep-client-on-remap TC_createMapping_connectClient_changeMapping
  "TC_createMapping_connectClient_changeMapping=fail:Timeout waiting for client being disconnected")
# the client must stay for all of 5 s
foreach(f drop-client-on-same-mapping late-drop-on-same-mapping)
  _poold_fault(${f} TC_createMapping_connectClient_recreateMapping
    "TC_createMapping_connectClient_recreateMapping=fail:Unexpected client disconnect")
endforeach()
_poold_fault(notify-before-close
  "TC_clientConnect_missingSlot;TC_removeMapping_connected;TC_createMapping_connectClient_changeMapping"
  "TC_clientConnect_missingSlot=fail:Timeout expecting disconnect"
  "TC_removeMapping_connected=fail:Timeout expecting disconnect"
  "TC_createMapping_connectClient_changeMapping=fail:Unexpected TAVKO on client connection")
# drops that come, but later than the test allows (10 s, 5 s)
_poold_fault(late-drop "TC_clientConnect_missingSlot;TC_createMapping_connectClient_changeMapping"
  "TC_clientConnect_missingSlot=fail:Timeout expecting disconnect"
  "TC_createMapping_connectClient_changeMapping=fail:Timeout waiting for client being disconnected")
_poold_fault(nocard-with-card TC_createMapping_exchangeTPDU
  "TC_createMapping_exchangeTPDU=fail:Received unexpected TVAKO")
_poold_fault(no-set-atr TC_createMapping_exchangeTPDU
  "TC_createMapping_exchangeTPDU=fail:Timeout waiting for ")
# the card gets no command it answers (none, a reset first, or an altered
# tenth one): the exchange blocks until the 60 s guard, which must end the
# test well within the row's 110 s; every command is judged on the card's side
foreach(f no-apdu-forward send-reset alter-command)
  _poold_fault(${f} TC_createMapping_exchangeTPDU
    "TC_createMapping_exchangeTPDU=fail:Timeout of T_guard" TIMEOUT 110)
endforeach()
# only the tenth answer is altered: every exchange is judged
_poold_fault(alter-answer TC_createMapping_exchangeTPDU
  "TC_createMapping_exchangeTPDU=fail:Expected '9000'O from card, but got '9001'O")
foreach(f wrong-bank-slot-in-answer wrong-client-slot-in-answer wrong-client-slot-in-atr)
  _poold_fault(${f} TC_createMapping_exchangeTPDU
    "TC_createMapping_exchangeTPDU=fail:Received unexpected TVAKO")
endforeach()

# Nothing listening for clients, and no virtual reader
zavik_suite_test(NAME poold_absent CFG ${_cfg}
  CASES TC_clientConnect_unknown TC_createMapping_exchangeTPDU
  EXPECT "TC_clientConnect_unknown=fail:Could not connect IPA socket from"
         "TC_createMapping_exchangeTPDU=fail:Could not connect to VPCD at \"127.0.0.1\":35963, check your configuration")
