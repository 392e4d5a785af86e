titan_module(NAME Golden_Tests SOURCE ${CURRENT_PART_DIR}/Golden_Tests.ttcn LIBS T_Golden_Tests TEST)
