# Tests of the reference client itself: raw sockets play server and bank and
# the shell mode is driven through its standard streams. Each group uses its
# own loopback ports (25000-25999); the bad-input and shell groups run again
# against the AddressSanitizer build.
zavik_fixture_tests(PREFIX fixture_client SCRIPT ${CURRENT_PART_DIR}/test_ref_client.py
  EXE zavik-ref-client ENV ZAVIK_REF_CLIENT TIMEOUT 180
  GROUPS CodecCrossCheck:25900:- Options:25950:- ShellByName:25960:- Ipa:25000:-
    ServerLink:25100:- BankLink:25200:- Shell:25300:- BadInput:25400:- FaultSwitches:25500:-
    BadInput:25700:asan Shell:25800:asan)
# long groups start first (CTest runs the highest cost first)
set_tests_properties(fixture_client_FaultSwitches PROPERTIES COST 45)
