# Tests of the reference client itself: raw sockets play server and bank and
# the shell mode is driven through its standard streams. Each group uses its
# own loopback ports (25000-25999); the bad-input and shell groups run again
# against the AddressSanitizer build.
set(_groups CodecCrossCheck:25900:- Options:25950:- ShellByName:25960:- Ipa:25000:-
  ServerLink:25100:- BankLink:25200:- Shell:25300:- BadInput:25400:- FaultSwitches:25500:-
  BadInput:25700:asan Shell:25800:asan)
foreach(g ${_groups})
  string(REPLACE ":" ";" gp ${g})
  list(GET gp 0 cls)
  list(GET gp 1 base)
  list(GET gp 2 variant)
  if(variant STREQUAL "asan")
    set(name fixture_client_asan_${cls})
    set(exe $<TARGET_FILE:zavik-ref-client-asan>)
  else()
    set(name fixture_client_${cls})
    set(exe $<TARGET_FILE:zavik-ref-client>)
  endif()
  add_test(NAME ${name} COMMAND python3 ${CURRENT_PART_DIR}/test_ref_client.py --base ${base} ${cls})
  set_tests_properties(${name} PROPERTIES TIMEOUT 180
    ENVIRONMENT "ZAVIK_REF_CLIENT=${exe};PYTHONDONTWRITEBYTECODE=1;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
endforeach()
