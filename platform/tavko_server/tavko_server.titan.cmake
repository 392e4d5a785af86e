titan_module(NAME TAVKO_Server SOURCE ${CURRENT_PART_DIR}/TAVKO_Server.ttcn LIBS TAVKO_Server)
