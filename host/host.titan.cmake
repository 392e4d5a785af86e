titan_module(NAME Host_Functions SOURCE ${CURRENT_PART_DIR}/Host_Functions.ttcn LIBS Host_Functions)
titan_extlib(NAME Host_FunctionDefs SOURCES ${CURRENT_PART_DIR}/Host_FunctionDefs.cc)
