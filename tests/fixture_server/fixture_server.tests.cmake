# Tests of the reference central server itself, over its sockets. Each group
# runs its own server instances on its own loopback ports (23000-23999); the
# groups that feed it bad input run again against the AddressSanitizer build.
set(_groups CodecCrossCheck:23900:- Options:23950:- Ipa:23000:- IdleDrop:23100:- Registry:23200:-
  Slotmaps:23300:- Rest:23400:- BadInput:23500:- FaultSwitches:23600:-
  BadInput:23700:asan Rest:23750:asan Slotmaps:23800:asan)
foreach(g ${_groups})
  string(REPLACE ":" ";" gp ${g})
  list(GET gp 0 cls)
  list(GET gp 1 base)
  list(GET gp 2 variant)
  if(variant STREQUAL "asan")
    set(name fixture_server_asan_${cls})
    set(exe $<TARGET_FILE:zavik-ref-server-asan>)
  else()
    set(name fixture_server_${cls})
    set(exe $<TARGET_FILE:zavik-ref-server>)
  endif()
  add_test(NAME ${name} COMMAND python3 ${CURRENT_PART_DIR}/test_ref_server.py --base ${base} ${cls})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120
    ENVIRONMENT "ZAVIK_REF_SERVER=${exe};ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
endforeach()
