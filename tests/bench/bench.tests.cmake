# pcsc_rtt: the PC/SC side of scripts/bench_card_rtt.sh, which times APDU
# round trips through pcscd and the virtual reader driver to the card of
# VPCD_Bench. The smoke run only proves the chain works (few APDUs, no
# figure checked).
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCSCLITE REQUIRED IMPORTED_TARGET libpcsclite)
add_executable(pcsc_rtt ${CURRENT_PART_DIR}/pcsc_rtt.cc)
target_link_libraries(pcsc_rtt PRIVATE PkgConfig::PCSCLITE)
target_compile_options(pcsc_rtt PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
set_target_properties(pcsc_rtt PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

add_test(NAME bench_card_rtt_smoke
  COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/bench_card_rtt.sh --build ${CMAKE_BINARY_DIR}
    --workdir ${CMAKE_BINARY_DIR}/testrun/bench_card_rtt --count 50 --warmup 5)
set_tests_properties(bench_card_rtt_smoke PROPERTIES TIMEOUT 120)
