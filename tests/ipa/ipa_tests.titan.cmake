titan_module(NAME IPA_Endpoint_Tests SOURCE ${CURRENT_PART_DIR}/IPA_Endpoint_Tests.ttcn
  LIBS T_IPA_Endpoint_Tests TEST)
titan_module(NAME IPA_Defs_Tests SOURCE ${CURRENT_PART_DIR}/IPA_Defs_Tests.ttcn
  LIBS T_IPA_Defs_Tests TEST)
titan_module(NAME IPA_RawPeer_Tests SOURCE ${CURRENT_PART_DIR}/IPA_RawPeer_Tests.ttcn
  LIBS T_IPA_RawPeer_Tests TEST)
titan_module(NAME IPA_Bench SOURCE ${CURRENT_PART_DIR}/IPA_Bench.ttcn LIBS T_IPA_Bench TEST)
