titan_module(NAME ZavikServer_Tests SOURCE ${CURRENT_PART_DIR}/ZavikServer_Tests.ttcn LIBS ZavikServer_Tests)
