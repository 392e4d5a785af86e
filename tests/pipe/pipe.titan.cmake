titan_module(NAME PIPE_Tests SOURCE ${CURRENT_PART_DIR}/PIPE_Tests.ttcn LIBS T_PIPE_Tests TEST)
