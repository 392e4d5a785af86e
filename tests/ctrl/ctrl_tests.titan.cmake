titan_module(NAME CTRL_Templates_Tests SOURCE ${CURRENT_PART_DIR}/CTRL_Templates_Tests.ttcn
  LIBS T_CTRL_Templates_Tests TEST)
titan_module(NAME CTRL_Adapter_Tests SOURCE ${CURRENT_PART_DIR}/CTRL_Adapter_Tests.ttcn
  LIBS T_CTRL_Adapter_Tests TEST)
