titan_module(NAME VPCD_Test_Ctl SOURCE ${CURRENT_PART_DIR}/VPCD_Test_Ctl.ttcn LIBS T_VPCD_Test_Ctl TEST)
titan_extlib(NAME T_VPCD_Test_CtlDef SOURCES ${CURRENT_PART_DIR}/VPCD_Test_Ctl.cc TEST)
titan_module(NAME VPCD_Defs_Tests SOURCE ${CURRENT_PART_DIR}/VPCD_Defs_Tests.ttcn LIBS T_VPCD_Defs_Tests TEST)
titan_module(NAME VPCD_Link_Tests SOURCE ${CURRENT_PART_DIR}/VPCD_Link_Tests.ttcn LIBS T_VPCD_Link_Tests TEST)
