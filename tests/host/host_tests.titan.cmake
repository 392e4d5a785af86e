titan_module(NAME Host_Test_Ctl SOURCE ${CURRENT_PART_DIR}/Host_Test_Ctl.ttcn LIBS T_Host_Test_Ctl TEST)
titan_extlib(NAME T_Host_Test_CtlDef SOURCES ${CURRENT_PART_DIR}/Host_Test_Ctl.cc TEST)
titan_module(NAME Host_Functions_Tests SOURCE ${CURRENT_PART_DIR}/Host_Functions_Tests.ttcn LIBS T_Host_Functions_Tests TEST)
