titan_module(NAME ZavikPoold_Tests SOURCE ${CURRENT_PART_DIR}/ZavikPoold_Tests.ttcn LIBS ZavikPoold_Tests)
