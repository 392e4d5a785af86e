titan_module(NAME Smoke_Tests SOURCE ${CURRENT_PART_DIR}/Smoke_Tests.ttcn LIBS T_Smoke_Tests TEST)
