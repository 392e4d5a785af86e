titan_module(NAME ZAVIK_Tests SOURCE ${CURRENT_PART_DIR}/ZAVIK_Tests.ttcn LIBS ZAVIK_Tests)
