set(_tavko_types_expect
  --expect TC_dec_empty=error --expect TC_dec_truncated=error
  --expect TC_dec_wrong_outer_tag=error --expect TC_dec_length_past_end=error
  --expect TC_dec_garbage=error --expect TC_dec_empty_message=error
  --expect TC_enc_unbound_message=error)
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
  set_tests_properties(tavko_types_valgrind PROPERTIES TIMEOUT 240 ZAVIK_CORES 1)
endif()

# OER through every per-type decoder function, under valgrind where it is
# installed: examples, malformed input, truncations and random octets.
get_property(_tavko_split GLOBAL PROPERTY TITAN_MOD_TAVKO_SPLIT)
if(_tavko_split GREATER 1)
  set(_tavko_gen ${CMAKE_BINARY_DIR}/gen/TAVKO)
else()
  set(_tavko_gen ${CMAKE_BINARY_DIR}/gen/U0)
endif()
add_executable(tavko_oer_tests ${CURRENT_PART_DIR}/tavko_oer_tests.cc)
target_include_directories(tavko_oer_tests PRIVATE ${_tavko_gen} ${CMAKE_BINARY_DIR}/gen/U0
  ${CURRENT_PART_DIR} ${TITAN_INCLUDE_DIR} ${TITAN_EXTRA_INCLUDES})
target_compile_definitions(tavko_oer_tests PRIVATE LINUX _GNU_SOURCE)
target_compile_options(tavko_oer_tests PRIVATE -Wno-unused -Wno-deprecated-declarations)
target_link_libraries(tavko_oer_tests PRIVATE "-Wl,--no-as-needed"
  TAVKO TAVKO_p1 TAVKO_p2 TAVKO_p3 TAVKO_p4 TAVKO_p5 TAVKO_p6 TAVKO_p7 TAVKO_EncDec
  ${TITAN_RUNTIME} pthread dl rt crypt xml2 ssl crypto)
set_target_properties(tavko_oer_tests PROPERTIES
  BUILD_RPATH "${CMAKE_BINARY_DIR}/lib;${TITAN_LIB_DIR}")
set(_golden ${PROJECT_SOURCE_DIR}/tests/golden/tavko_golden.txt)
if(VALGRIND_PROGRAM AND NOT ZAVIK_ASAN)
  add_test(NAME tavko_oer COMMAND ${VALGRIND_PROGRAM} -q --error-exitcode=99
    $<TARGET_FILE:tavko_oer_tests> ${_golden})
else()
  add_test(NAME tavko_oer COMMAND tavko_oer_tests ${_golden})
endif()
set_tests_properties(tavko_oer PROPERTIES TIMEOUT 600 ZAVIK_CORES 1)

# The generated OER decoders of TAVKO are the amended ones.
_titan_files(TAVKO ${_tavko_gen} _tavko_files)
add_test(NAME tavko_oer_amended
  COMMAND python3 ${PROJECT_SOURCE_DIR}/card_protocol/tavko_oer_amend.py --check ${_tavko_files})
# The amendment on drifted and hostile copies of fresh compiler output, and
# small modules compiled against the guard.
add_test(NAME tavko_oer_amend_hostile
  COMMAND python3 ${CURRENT_PART_DIR}/check_oer_amend.py
    --amend ${PROJECT_SOURCE_DIR}/card_protocol/tavko_oer_amend.py --titan ${TITAN_COMPILER}
    --asn ${PROJECT_SOURCE_DIR}/card_protocol/TAVKO.asn --cxx ${CMAKE_CXX_COMPILER}
    --include ${TITAN_INCLUDE_DIR} --include ${PROJECT_SOURCE_DIR}/card_protocol
    --workdir ${CMAKE_BINARY_DIR}/testrun/tavko_oer_amend_hostile)
set_tests_properties(tavko_oer_amend_hostile PROPERTIES TIMEOUT 120 ZAVIK_CORES 1)
