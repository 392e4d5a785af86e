titan_module(NAME ZavikClient_Tests SOURCE ${CURRENT_PART_DIR}/ZavikClient_Tests.ttcn LIBS ZavikClient_Tests)
