titan_module(NAME TAVKO_Test_Ctl SOURCE ${CURRENT_PART_DIR}/TAVKO_Test_Ctl.ttcn LIBS T_TAVKO_Test_Ctl TEST)
titan_extlib(NAME T_TAVKO_Test_CtlDef SOURCES ${CURRENT_PART_DIR}/TAVKO_Test_Ctl.cc TEST)
titan_module(NAME TAVKO_Types_Tests SOURCE ${CURRENT_PART_DIR}/TAVKO_Types_Tests.ttcn LIBS T_TAVKO_Types_Tests TEST)
titan_module(NAME TAVKO_Json_Tests SOURCE ${CURRENT_PART_DIR}/TAVKO_Json_Tests.ttcn LIBS T_TAVKO_Json_Tests TEST)
