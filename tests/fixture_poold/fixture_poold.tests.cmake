# Tests of the reference SIM-bank daemon itself, over its sockets, with Python
# peers as server, clients and card. Each group runs its own daemons on its
# own loopback ports (24000-24999). The card groups start pcscd with the
# virtual reader driver, each with a /run of its own. Bad input runs again
# against the AddressSanitizer build.
set(_groups
  "CodecCrossCheck Options:24000:-:60"
  "ServerLink ConnectTimeout:24100:-:120"
  "Mapping MappingOtherBank:24200:-:60"
  "Clients:24300:-:90"
  "BadInput:24400:-:120"
  "FaultSwitches:24500:-:240"
  "Card:24600:-:120"
  "CardFaults:24700:-:180"
  "BadInput Clients:24800:asan:240"
  "Card:24900:asan:180")
foreach(g ${_groups})
  string(REPLACE ":" ";" gp "${g}")
  list(GET gp 0 classes)
  list(GET gp 1 base)
  list(GET gp 2 variant)
  list(GET gp 3 timeout)
  string(REPLACE " " ";" classes "${classes}")
  list(GET classes 0 first)
  if(variant STREQUAL "asan")
    set(name fixture_poold_asan_${first})
    set(exe $<TARGET_FILE:zavik-ref-poold-asan>)
  else()
    set(name fixture_poold_${first})
    set(exe $<TARGET_FILE:zavik-ref-poold>)
  endif()
  set(cmd python3 ${CURRENT_PART_DIR}/test_ref_poold.py --base ${base} ${classes})
  if(first MATCHES "^Card")
    set(cmd ${ZAVIK_NETNS_RUN} --private-run -- ${cmd})
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout}
    ENVIRONMENT "ZAVIK_REF_POOLD=${exe};PYTHONDONTWRITEBYTECODE=1;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
endforeach()
# long groups start first (CTest runs the highest cost first)
set_tests_properties(fixture_poold_FaultSwitches PROPERTIES COST 65)
