titan_module(NAME VPCD_Bench SOURCE ${CURRENT_PART_DIR}/VPCD_Bench.ttcn LIBS T_VPCD_Bench TEST)
