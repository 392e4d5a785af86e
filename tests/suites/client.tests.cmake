# The client test module against the reference client: the connection tests
# with the client running beside the suite, the shell tests with the client
# shell started by the suite; every test case passes against the correct
# client and each fault of the client is caught by its test case.
#
# A fault row's reason names the failing step; where it cannot (the guard,
# the shell's line waits), a LOG pattern does, and also that the test case
# ended at that step.
include(${CURRENT_PART_DIR}/suites.cmake)

set(_cl "bin/zavik-ref-client")
set(_cfg suites/ZavikClient_Tests.cfg)
set(_shell_cfg suites/ZavikClient_Shell_Tests.cfg)
# The shell's fault rows draw a fixed sequence: under this seed each test
# case's first C-APDU and first R-APDU are 268 octets long, the C-APDU
# beginning with BF (tests/ipa TC_rnd_seeded holds the figures). The suite
# rows draw afresh on every run.
set(_rnd_seed 341)

zavik_suite_test(NAME client_suite CFG ${_cfg} FIXTURES "${_cl}")
zavik_suite_test(NAME client_shell_suite CFG ${_shell_cfg})

# _client_fault(<fault> CASES ... EXPECT ... [LOG ...])
function(_client_fault fault)
  zavik_suite_test(NAME client_fault_${fault} CFG ${_cfg}
    FIXTURES "${_cl} --fault=${fault}" ${ARGN})
endfunction()

function(_shell_fault fault)
  zavik_suite_test(NAME client_shell_fault_${fault} CFG ${_shell_cfg}
    PARAMS "ZavikClient_Tests.mp_client_shell_cmd := \"qlb-zavik-client-shell --fault=${fault}\""
      "Quelbo_Types.mp_rnd_seed := ${_rnd_seed}"
    ${ARGN})
endfunction()

# what the guard's altstep logs when it ends the test case
set(_shutdown "Shutting down test case from .ZavikClient_Tests.")

# Connection tests

_client_fault(no-reconnect CASES TC_srv_reconnect
  EXPECT "TC_srv_reconnect=fail:TAVKO_SRV[0]: timeout waiting for the peer to connect")
# the client's first message on the link: another version, another kind
set(_exp_connect-req-v1 "1, tag := 0, msg := { connectClientReq := ")
set(_exp_connect-as-bank "2, tag := 0, msg := { connectBankReq := ")
foreach(f connect-req-v1 connect-as-bank)
  _client_fault(${f} CASES TC_srv_connectClient
    EXPECT "TC_srv_connectClient=fail:TAVKO_SRV[0]: expected ConnectClientReq, received { version := ${_exp_${f}}")
endforeach()
# identified, then gone before its request
_client_fault(close-on-id-ack CASES TC_srv_connectClient
  EXPECT "TC_srv_connectClient=fail:TAVKO_SRV[0]: link lost while waiting for ConnectClientReq")
# ignore-reject keeps the rejected link silent; rerequest-after-reject asks
# again on it; linger-after-reject comes back on a new link before it closes
# the rejected one, whose link-down then waits behind the new link's UP
set(_after_reject "TC_srv_connectClient_reject=connectClientRes := .*result := illegalClientId(?s:(?:(?!Message enqueued on TAVKO_SRV.0.).)*")
_client_fault(ignore-reject CASES TC_srv_connectClient_reject
  EXPECT "TC_srv_connectClient_reject=fail:Timeout of T_guard"
  LOG "${_after_reject}Timeout g_T_guard.*${_shutdown})")
_client_fault(rerequest-after-reject CASES TC_srv_connectClient_reject
  EXPECT "TC_srv_connectClient_reject=fail:Timeout of T_guard"
  LOG "${_after_reject})Message enqueued on TAVKO_SRV.0. .*connectClientReq := (?s:.*Timeout g_T_guard.*${_shutdown})")
set(_ev "Message enqueued on TAVKO_SRV.0. from [^ ]* @IPA_Endpoint.ASP_IPA_Event : { ev_type := ASP_IPA_EVENT_")
_client_fault(linger-after-reject CASES TC_srv_connectClient_reject
  EXPECT "TC_srv_connectClient_reject=fail:Timeout of T_guard"
  LOG "${_after_reject})${_ev}UP(?s:.*)${_ev}DOWN(?s:.*Timeout g_T_guard.*${_shutdown})")
# after the suite dropped the link, the client comes back but does not ask
# again: the wait for its request ends with the guard
set(_log_request-once-server "(?s)Message enqueued on TAVKO_SRV.0. from [^ ]* @IPA_Endpoint.ASP_IPA_Event : { ev_type := ASP_IPA_EVENT_ID_RESP(?:(?!connectClientReq).)*Timeout g_T_guard.*${_shutdown}")
_client_fault(request-once-server CASES TC_srv_reconnect
  EXPECT "TC_srv_reconnect=fail:Timeout of T_guard"
  LOG "TC_srv_reconnect=${_log_request-once-server}")
# the answer to the bank configuration: an error code, another kind
set(_unexp_srv "TAVKO_SRV[0]: Received unexpected TVAKO{ version := 2, tag := 0, msg := { ")
set(_exp_reject-bank-config "configClientBankRes := { result := illegalBankId")
set(_exp_bank-config-atr-res "setAtrRes := { result := ok")
foreach(f reject-bank-config bank-config-atr-res)
  _client_fault(${f} CASES TC_srv_connectClient_configClientBank
    EXPECT "TC_srv_connectClient_configClientBank=fail:${_unexp_srv}${_exp_${f}}")
endforeach()
_client_fault(no-bank-reconnect CASES TC_bank_reconnect
  EXPECT "TC_bank_reconnect=fail:TAVKO_SRV[1]: timeout waiting for the peer to connect")
string(REPLACE "TAVKO_SRV.0." "TAVKO_SRV.1." _log_request-once-bank "${_log_request-once-server}")
_client_fault(request-once-bank CASES TC_bank_reconnect
  EXPECT "TC_bank_reconnect=fail:Timeout of T_guard"
  LOG "TC_bank_reconnect=${_log_request-once-bank}")
# ignore-withdraw keeps the bank link silent; reregister-on-withdraw sends
# its connect request again on it; reconnect-on-withdraw connects to the bank
# anew before it closes the old link, whose link-down then waits behind the
# new link's UP
set(_after_withdraw "ipv4 := '00000000'O(?s:(?:(?!Message enqueued on TAVKO_SRV.1.).)*")
_client_fault(ignore-withdraw CASES TC_bank_disconnect TC_bank_disconnect_reconnect
  EXPECT "TC_bank_disconnect=fail:Timeout of T_guard"
    "TC_bank_disconnect_reconnect=fail:Timeout of T_guard"
  LOG "TC_bank_disconnect=${_after_withdraw}Timeout g_T_guard.*${_shutdown})"
    "TC_bank_disconnect_reconnect=${_after_withdraw}Timeout g_T_guard.*${_shutdown})")
_client_fault(reregister-on-withdraw CASES TC_bank_disconnect
  EXPECT "TC_bank_disconnect=fail:Timeout of T_guard"
  LOG "TC_bank_disconnect=${_after_withdraw})Message enqueued on TAVKO_SRV.1. .*connectClientReq := (?s:.*Timeout g_T_guard.*${_shutdown})")
string(REPLACE "TAVKO_SRV.0." "TAVKO_SRV.1." _ev1 "${_ev}")
_client_fault(reconnect-on-withdraw CASES TC_bank_disconnect
  EXPECT "TC_bank_disconnect=fail:Timeout of T_guard"
  LOG "TC_bank_disconnect=${_after_withdraw})${_ev1}UP(?s:.*)${_ev1}DOWN(?s:.*Timeout g_T_guard.*${_shutdown})")
# the withdrawal is obeyed, the bank named after it never connected (alone:
# a withdrawal in an earlier test case would leave the first bank out too)
_client_fault(no-reattach CASES TC_bank_disconnect_reconnect
  EXPECT "TC_bank_disconnect_reconnect=fail:TAVKO_SRV[1]: timeout waiting for the peer to connect"
  LOG "TC_bank_disconnect_reconnect=(?s)Sent on TAVKO_SRV.0. .*ipv4 := '00000000'O.*Sent on TAVKO_SRV.0. .*ipv4 := '7F000001'O.*Message enqueued on TAVKO_SRV.0. .*configClientBankRes := { result := ok.*timeout waiting for the peer to connect")
# the withdrawal is answered with an error code (that of reject-bank-config)
_client_fault(refuse-withdraw CASES TC_bank_disconnect
  EXPECT "TC_bank_disconnect=fail:${_unexp_srv}${_exp_reject-bank-config}"
  LOG "TC_bank_disconnect=Sent on TAVKO_SRV.0. .*ipv4 := '00000000'O")

# Shell tests

# R-APDU lines: each form shows in the line that failed the exchange; mangle-
# rapdu keeps the form and the length, cut-long-rapdu prints 255 of 268 octets
set(_line "stdout := .R-APDU: ")
set(_log_uppercase-dump "${_line}[0-9A-F ]*[A-F]")
set(_log_no-trailing-blank "${_line}(?:[0-9a-f]{2} )*[0-9a-f]{2}. }")
set(_log_crlf "${_line}(?:[0-9a-f]{2} )+.r. }")
set(_log_mangle-rapdu "${_line}(?:[0-9a-f]{2} ){268}. }")
set(_log_cut-long-rapdu "${_line}(?:[0-9a-f]{2} ){255}. }")
foreach(f uppercase-dump no-trailing-blank crlf mangle-rapdu cut-long-rapdu)
  _shell_fault(${f} CASES TC_pipe_xceive_apdus
    EXPECT "TC_pipe_xceive_apdus=fail:Unexpected R-APDU on stdout of zavik-client-shell"
    LOG "TC_pipe_xceive_apdus=(?s)${_log_${f}}.*Test case TC_pipe_xceive_apdus was stopped")
endforeach()
# printed at once, and printed late within the 10 s that the suite watches:
# the late line comes in a later second than the watch's start
set(_ts "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]")
set(_log_print-foreign-slot "")
set(_log_late-foreign-slot "TC_pipe_apdu_wrong_cslot=^(${_ts})[.][0-9]+ - Start timer T: [^ ]+ s\\n(?:(?![^ ]+ - (?:Start timer|Message enqueued on PIPE from system @PIPEasp_Types.ASP_PStdout)).*\\n)*(?!\\1)${_ts}[.][0-9]+ - Message enqueued on PIPE from system @PIPEasp_Types.ASP_PStdout : { stdout := .R-APDU: ")
foreach(f print-foreign-slot late-foreign-slot)
  _shell_fault(${f} CASES TC_pipe_apdu_wrong_cslot
    EXPECT "TC_pipe_apdu_wrong_cslot=fail:Expected R-APDU to fail but still received it"
    LOG "TC_pipe_apdu_wrong_cslot=Test case TC_pipe_apdu_wrong_cslot was stopped" ${_log_${f}})
endforeach()
_shell_fault(print-foreign-bank CASES TC_pipe_apdu_wrong_bslot
  EXPECT "TC_pipe_apdu_wrong_bslot=fail:Expected R-APDU to fail but still received it"
  LOG "TC_pipe_apdu_wrong_bslot=Test case TC_pipe_apdu_wrong_bslot was stopped")
# drop-rapdu: the fifth answer is not printed, after four that were;
# late-rapdu: each answer is printed 1 s after the 10 s that the suite waits,
# so the first wait ends with no line
set(_log_drop-rapdu "(?s)${_line}.*Timeout T: ")
set(_log_late-rapdu "(?s)\\A(?:(?!${_line}).)*Timeout T: ")
foreach(f drop-rapdu late-rapdu)
  _shell_fault(${f} CASES TC_pipe_xceive_apdus
    EXPECT "TC_pipe_xceive_apdus=fail:Timeout waiting for R-APDU on zavik-client-shell"
    LOG "TC_pipe_xceive_apdus=${_log_${f}}.*Test case TC_pipe_xceive_apdus was stopped")
endforeach()
# the 100th C-APDU is not relayed: the exchange loop runs its full length
_shell_fault(stop-after-99 CASES TC_pipe_xceive_apdus
  EXPECT "TC_pipe_xceive_apdus=fail:TAVKO_SRV[1]: Timeout waiting for { version := 2, tag := ?, msg := { tpduModemToCard := { fromClientSlot := { clientId := 321, slotNr := 123 }, toBankSlot := { bankId := 1, slotNr := 0 }")
# The guard: no-flush prints nothing, banner-on-stdout a line before the
# SET_ATR line; the SET_ATR exchange goes wrong as named; slow-rapdu answers
# each exchange in time, 0.61 s late, so that 100 of them outlast the guard.
set(_log_no-flush "\\A(?:(?!ASP_PStdout).)*setAtrRes := { result := ok(?:(?!ASP_PStdout).)*")
set(_log_banner-on-stdout "ASP_PStdout : { stdout := .(?!SET_ATR: |R-APDU: ).*")
set(_log_set-atr-error "setAtrRes := { result := illegalClientId.*")
set(_log_atr-res-v1 "version := 1, tag := 0, msg := { setAtrRes := { result := ok.*")
set(_log_atr-uppercase-dump "stdout := .SET_ATR: [0-9A-F ]*[A-F].*")
set(_log_atr-no-trailing-blank "stdout := .SET_ATR: (?:[0-9a-f]{2} )*[0-9a-f]{2}. }.*")
set(_log_atr-crlf "stdout := .SET_ATR: (?:[0-9a-f]{2} )+.r. }.*")
set(_log_slow-rapdu "Receive operation on port PIPE succeeded, message from system..: @PIPEasp_Types.ASP_PStdout : { ${_line}.*")
foreach(f no-flush banner-on-stdout set-atr-error atr-res-v1 atr-uppercase-dump atr-no-trailing-blank
    atr-crlf slow-rapdu)
  _shell_fault(${f} CASES TC_pipe_xceive_apdus
    EXPECT "TC_pipe_xceive_apdus=fail:Timeout of T_guard"
    LOG "TC_pipe_xceive_apdus=(?s)${_log_${f}}Timeout g_T_guard.*${_shutdown}")
endforeach()
# C-APDUs: the relayed PDU shows what went wrong; the shell tests with a
# foreign slot judge their C-APDU as the exchange loop does
set(_tpdu "TAVKO_SRV[1]: Received unexpected TVAKO{ version := 2, tag := 0, msg := { tpduModemToCard := { fromClientSlot := { clientId := ")
set(_own "321, slotNr := 123 }, toBankSlot := { bankId := 1, slotNr := 0 }")
set(_data "flags := { tpduHeaderPresent := true, finalPart := true, procByteContinueTx := false, procByteContinueRx := false }, data := '")
set(_exp_swap-client-slot "${_tpdu}123, slotNr := 321 }, toBankSlot := { bankId := 1, slotNr := 0 }")
set(_exp_swap-bank-slot "${_tpdu}321, slotNr := 123 }, toBankSlot := { bankId := 0, slotNr := 1 }")
set(_exp_mangle-apdu "${_tpdu}${_own}, ${_data}40")
set(_exp_cut-long-capdu "${_tpdu}${_own}, ${_data}BF")
string(REPLACE "version := 2" "version := 1" _exp_tpdu-v1 "${_tpdu}${_own}, ${_data}BF")
set(_pipe_cases TC_pipe_xceive_apdus TC_pipe_apdu_wrong_cslot TC_pipe_apdu_wrong_bslot)
foreach(f mangle-apdu swap-client-slot swap-bank-slot cut-long-capdu tpdu-v1)
  set(exp "")
  set(log "")
  foreach(tc ${_pipe_cases})
    list(APPEND exp "${tc}=fail:${_exp_${f}}")
    if(f STREQUAL "cut-long-capdu")
      list(APPEND log "${tc}=tpduModemToCard := .*data := '[0-9A-F]{510}'O")
    endif()
  endforeach()
  _shell_fault(${f} CASES ${_pipe_cases} EXPECT ${exp} LOG ${log})
endforeach()
