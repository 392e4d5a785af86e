zavik_ttcn_test(NAME golden_ttcn CFG Golden.cfg TIMEOUT 120)
add_test(NAME golden_data_consistent
  COMMAND python3 ${CURRENT_PART_DIR}/golden_check.py
    ${CURRENT_PART_DIR}/tavko_golden.txt ${CURRENT_PART_DIR}/Golden_Tests.ttcn)

add_executable(golden_asn1c ${CURRENT_PART_DIR}/golden_asn1c.cc)
target_link_libraries(golden_asn1c PRIVATE tavko_asn1c)
add_test(NAME golden_asn1c
  COMMAND golden_asn1c ${CURRENT_PART_DIR}/tavko_golden.txt)
