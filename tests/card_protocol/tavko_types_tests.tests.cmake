set(_tavko_types_expect
  --expect TC_dec_empty=error --expect TC_dec_truncated=error
  --expect TC_dec_wrong_outer_tag=error --expect TC_dec_length_past_end=error
  --expect TC_dec_garbage=error --expect TC_enc_unbound_message=error)
zavik_ttcn_test(NAME tavko_types CFG TAVKO_Types_Tests.cfg TIMEOUT 120 ARGS ${_tavko_types_expect})
zavik_ttcn_test(NAME tavko_json CFG TAVKO_Json_Tests.cfg TIMEOUT 60)

# The same codec tests with every process under valgrind, which also sees
# reads inside the (uninstrumented) Titan runtime's BER code. The first
# memory error kills the process, so its verdicts go missing.
find_program(VALGRIND_PROGRAM valgrind)
if(VALGRIND_PROGRAM AND NOT ZAVIK_ASAN)
  set(_vg_wrapper ${CMAKE_BINARY_DIR}/testrun/zavik_tests_valgrind.sh)
  file(GENERATE OUTPUT ${_vg_wrapper}
    CONTENT "#!/bin/sh\nexec ${VALGRIND_PROGRAM} -q --exit-on-first-error=yes --error-exitcode=99 $<TARGET_FILE:zavik_tests> \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_test(NAME tavko_types_valgrind
    COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/ttcn_run.py
      --exe ${_vg_wrapper} --cfg ${CURRENT_PART_DIR}/TAVKO_Types_Tests.cfg
      --workdir ${CMAKE_BINARY_DIR}/testrun/tavko_types_valgrind --timeout 240 ${_tavko_types_expect})
  set_tests_properties(tavko_types_valgrind PROPERTIES TIMEOUT 240)
endif()
