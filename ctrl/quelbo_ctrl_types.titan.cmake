# CTRL message types and text codec (main piece) and the CTRL templates (p1).
titan_module(NAME Quelbo_CTRL_Types SOURCE ${CURRENT_PART_DIR}/Quelbo_CTRL_Types.ttcn SPLIT 2
  LIBS Quelbo_CTRL_Types Quelbo_CTRL_Types_p1)
