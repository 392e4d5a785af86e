titan_module(NAME Run_Helpers SOURCE ${CURRENT_PART_DIR}/Run_Helpers.ttcn LIBS Run_Helpers)
