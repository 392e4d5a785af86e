# `make test` runs the tests by what they cost the machine, not one per
# core: most of them wait on timers and use next to no processor time, so
# many share a core. CTest gets a resource "cpu" of ZAVIK_TEST_SLOTS_PER_CORE
# slots per core (test_slots.json in the build, which the build's
# CTestTestfile names, so that every ctest run on the build takes it): a test
# takes one slot; a test that keeps processors busy (compilers, valgrind,
# sanitizers, floods) names how many in its test property ZAVIK_CORES and
# takes that many cores' worth.
#
# A test that waits uses about a twentieth of a core over its run, most of
# it while it starts; at six to a core the rows that wait longest all start
# at once, and the short ones after them do not crowd the processors.
#
# ZAVIK_TEST_CORES: the cores the slots stand for (default: those that
# CMake may run on, as nproc counts them, on every configure).
if(NOT ZAVIK_TEST_CORES)
  include(ProcessorCount)
  ProcessorCount(ZAVIK_TEST_CORES)
  if(NOT ZAVIK_TEST_CORES)
    set(ZAVIK_TEST_CORES 1)
  endif()
endif()
set(ZAVIK_TEST_SLOTS_PER_CORE 6 CACHE STRING "Tests that wait on timers, run at once per core")

# Gives every test registered so far its slots; call after the last test,
# from the top directory.
function(zavik_test_slots)
  math(EXPR total "${ZAVIK_TEST_CORES} * ${ZAVIK_TEST_SLOTS_PER_CORE}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test_slots.json CONTENT
    "{ \"version\": { \"major\": 1, \"minor\": 0 },\n  \"local\": [ { \"cpu\": [ { \"id\": \"0\", \"slots\": ${total} } ] } ] }\n")
  set(CTEST_RESOURCE_SPEC_FILE ${CMAKE_BINARY_DIR}/test_slots.json PARENT_SCOPE)
  get_property(tests DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY TESTS)
  foreach(t ${tests})
    get_test_property(${t} ZAVIK_CORES cores)
    if(cores)
      math(EXPR n "${cores} * ${ZAVIK_TEST_SLOTS_PER_CORE}")
      # one core stays for the tests that wait (on a single core a busy
      # test runs alone)
      math(EXPR most "${total} - ${ZAVIK_TEST_SLOTS_PER_CORE}")
      if(most LESS ZAVIK_TEST_SLOTS_PER_CORE)
        set(most ${ZAVIK_TEST_SLOTS_PER_CORE})
      endif()
      if(n GREATER most)
        set(n ${most})
      endif()
    else()
      set(n 1)
    endif()
    set_tests_properties(${t} PROPERTIES RESOURCE_GROUPS "cpu:${n}")
  endforeach()
endfunction()
