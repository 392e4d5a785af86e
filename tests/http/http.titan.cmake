titan_module(NAME HTTP_Tests SOURCE ${CURRENT_PART_DIR}/HTTP_Tests.ttcn LIBS T_HTTP_Tests TEST)
