# Malformed card-protocol payloads under AddressSanitizer, for both codecs.
# malformed_titan_asan builds dec_TavkoPDU (TAVKO_EncDec) and the generated
# TAVKO coders into one instrumented program over the Titan runtime, which is
# not instrumented itself (its heap blocks are: ASan intercepts malloc).
# malformed_asn1c_asan uses the instrumented build of the fixtures' codec.
get_property(_encdec_srcs GLOBAL PROPERTY TITAN_EXT_TAVKO_EncDec_SRCS)
get_property(_tavko_split GLOBAL PROPERTY TITAN_MOD_TAVKO_SPLIT)
if(_tavko_split GREATER 1)
  set(_tavko_tag TAVKO)
else()
  set(_tavko_tag U0)
endif()
set(_tavko_gen ${CMAKE_BINARY_DIR}/gen/${_tavko_tag})
_titan_files(TAVKO ${_tavko_gen} _tavko_srcs)
set_source_files_properties(${_tavko_srcs} PROPERTIES GENERATED TRUE)
set(_golden ${PROJECT_SOURCE_DIR}/tests/golden/tavko_golden.txt)

add_executable(malformed_titan_asan ${CURRENT_PART_DIR}/malformed_titan.cc
  ${_encdec_srcs} ${_tavko_srcs})
add_dependencies(malformed_titan_asan titan_gen_${_tavko_tag} titan_gen_U0)
target_include_directories(malformed_titan_asan PRIVATE ${_tavko_gen} ${CMAKE_BINARY_DIR}/gen/U0
  ${CURRENT_PART_DIR} ${TITAN_INCLUDE_DIR} ${TITAN_EXTRA_INCLUDES})
target_compile_definitions(malformed_titan_asan PRIVATE LINUX _GNU_SOURCE)
target_compile_options(malformed_titan_asan PRIVATE -fsanitize=address -fno-omit-frame-pointer
  -Wno-unused -Wno-deprecated-declarations)
target_link_options(malformed_titan_asan PRIVATE -fsanitize=address)
target_link_libraries(malformed_titan_asan PRIVATE ${TITAN_RUNTIME} pthread dl rt crypt xml2 ssl crypto)
set_target_properties(malformed_titan_asan PROPERTIES BUILD_RPATH ${TITAN_LIB_DIR})
add_test(NAME malformed_titan_asan COMMAND malformed_titan_asan ${_golden})
# The runtime keeps a few blocks to the end that the leak check would report.
set_tests_properties(malformed_titan_asan PROPERTIES TIMEOUT 300 ZAVIK_CORES 1
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")

add_executable(malformed_asn1c_asan ${CURRENT_PART_DIR}/malformed_asn1c.cc)
target_include_directories(malformed_asn1c_asan PRIVATE ${CURRENT_PART_DIR})
target_link_libraries(malformed_asn1c_asan PRIVATE tavko_asn1c_asan)
add_test(NAME malformed_asn1c_asan COMMAND malformed_asn1c_asan ${_golden})
set_tests_properties(malformed_asn1c_asan PROPERTIES TIMEOUT 120 ZAVIK_CORES 1
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
