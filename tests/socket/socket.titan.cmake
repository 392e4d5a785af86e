titan_module(NAME IPL4asp_Tests SOURCE ${CURRENT_PART_DIR}/IPL4asp_Tests.ttcn LIBS T_IPL4asp_Tests TEST)
titan_module(NAME IPL4asp_User_Tests SOURCE ${CURRENT_PART_DIR}/IPL4asp_User_Tests.ttcn LIBS T_IPL4asp_User_Tests TEST)
titan_extlib(NAME T_IPL4asp_UserCtl SOURCES ${CURRENT_PART_DIR}/User_CtlDef.cc TEST)
