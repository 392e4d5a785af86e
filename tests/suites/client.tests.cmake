# The client test module against the reference client: the connection tests
# with the client running beside the suite, the shell tests with the client
# shell started by the suite; every test case passes against the correct
# client and each fault of the client is caught by its test case.
include(${CURRENT_PART_DIR}/suites.cmake)

set(_cl "bin/zavik-ref-client")
set(_cfg suites/ZavikClient_Tests.cfg)
set(_shell_cfg suites/ZavikClient_Shell_Tests.cfg)

zavik_suite_test(NAME client_suite CFG ${_cfg} FIXTURES "${_cl}")
zavik_suite_test(NAME client_shell_suite CFG ${_shell_cfg})

function(_client_fault fault cases)
  zavik_suite_test(NAME client_fault_${fault} CFG ${_cfg}
    FIXTURES "${_cl} --fault=${fault}" CASES ${cases} EXPECT ${ARGN})
endfunction()

function(_shell_fault fault cases)
  zavik_suite_test(NAME client_shell_fault_${fault} CFG ${_shell_cfg}
    PARAMS "ZavikClient_Tests.mp_client_shell_cmd := \"qlb-zavik-client-shell --fault=${fault}\""
    CASES ${cases} EXPECT ${ARGN})
endfunction()

_client_fault(no-reconnect TC_srv_reconnect
  "TC_srv_reconnect=fail:TAVKO_SRV[0]: timeout waiting for the peer to connect")
_client_fault(connect-req-v1 TC_srv_connectClient
  "TC_srv_connectClient=fail:TAVKO_SRV[0]: expected ConnectClientReq, received { version := 1, tag := 0, msg := { connectClientReq := ")
_client_fault(ignore-reject TC_srv_connectClient_reject
  "TC_srv_connectClient_reject=fail:Timeout of T_guard")
_client_fault(reject-bank-config TC_srv_connectClient_configClientBank
  "TC_srv_connectClient_configClientBank=fail:TAVKO_SRV[0]: Received unexpected TVAKO")
_client_fault(no-bank-reconnect TC_bank_reconnect
  "TC_bank_reconnect=fail:TAVKO_SRV[1]: timeout waiting for the peer to connect")
_client_fault(ignore-withdraw "TC_bank_disconnect;TC_bank_disconnect_reconnect"
  "TC_bank_disconnect=fail:Timeout of T_guard"
  "TC_bank_disconnect_reconnect=fail:Timeout of T_guard")
# the withdrawal is obeyed, the bank named after it never connected
_client_fault(no-reattach "TC_bank_disconnect;TC_bank_disconnect_reconnect"
  "TC_bank_disconnect=pass"
  "TC_bank_disconnect_reconnect=fail:TAVKO_SRV[1]: timeout waiting for the peer to connect")
# the withdrawal is answered with an error code
_client_fault(refuse-withdraw TC_bank_disconnect
  "TC_bank_disconnect=fail:TAVKO_SRV[0]: Received unexpected TVAKO")

# cut-long-rapdu shows only on R-APDUs of over 255 octets
foreach(f uppercase-dump no-trailing-blank crlf mangle-rapdu cut-long-rapdu)
  _shell_fault(${f} TC_pipe_xceive_apdus
    "TC_pipe_xceive_apdus=fail:Unexpected R-APDU on stdout of zavik-client-shell")
endforeach()
_shell_fault(print-foreign-slot TC_pipe_apdu_wrong_cslot
  "TC_pipe_apdu_wrong_cslot=fail:Expected R-APDU to fail but still received it")
# printed within the 10 s that the suite watches
_shell_fault(late-foreign-slot TC_pipe_apdu_wrong_cslot
  "TC_pipe_apdu_wrong_cslot=fail:Expected R-APDU to fail but still received it")
_shell_fault(print-foreign-bank TC_pipe_apdu_wrong_bslot
  "TC_pipe_apdu_wrong_bslot=fail:Expected R-APDU to fail but still received it")
# drop-rapdu: the fifth answer is not printed, every exchange is judged;
# late-rapdu: each answer is printed after the 10 s that the suite waits
foreach(f drop-rapdu late-rapdu)
  _shell_fault(${f} TC_pipe_xceive_apdus
    "TC_pipe_xceive_apdus=fail:Timeout waiting for R-APDU on zavik-client-shell")
endforeach()
# the 100th C-APDU is not relayed: the exchange loop runs its full length
_shell_fault(stop-after-99 TC_pipe_xceive_apdus
  "TC_pipe_xceive_apdus=fail:TAVKO_SRV[1]: Timeout waiting for ")
# slow-rapdu: each answer comes in time, the 100 exchanges outlast the guard
foreach(f no-flush banner-on-stdout set-atr-error atr-uppercase-dump atr-no-trailing-blank atr-crlf
    slow-rapdu)
  _shell_fault(${f} TC_pipe_xceive_apdus "TC_pipe_xceive_apdus=fail:Timeout of T_guard")
endforeach()
# cut-long-capdu shows only on C-APDUs of over 255 octets
foreach(f mangle-apdu swap-client-slot swap-bank-slot cut-long-capdu)
  _shell_fault(${f} TC_pipe_xceive_apdus
    "TC_pipe_xceive_apdus=fail:TAVKO_SRV[1]: Received unexpected TVAKO")
endforeach()
