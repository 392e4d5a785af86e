# Tests of the reference central server itself, over its sockets. Each group
# runs its own server instances on its own loopback ports (23000-23999); the
# groups that feed it bad input run again against the AddressSanitizer build.
zavik_fixture_tests(PREFIX fixture_server SCRIPT ${CURRENT_PART_DIR}/test_ref_server.py
  EXE zavik-ref-server ENV ZAVIK_REF_SERVER TIMEOUT 120
  GROUPS CodecCrossCheck:23900:- Options:23950:- Ipa:23000:- IdleDrop:23100:- Registry:23200:-
    Slotmaps:23300:- Rest:23400:- BadInput:23500:- FaultSwitches:23600:-
    LateFaultSwitches:23850:- LatePushSwitch:23870:-
    BadInput:23700:asan Rest:23750:asan Slotmaps:23800:asan)
# long groups start first (CTest runs the highest cost first)
set_tests_properties(fixture_server_LateFaultSwitches PROPERTIES COST 35)
set_tests_properties(fixture_server_LatePushSwitch PROPERTIES COST 65)
