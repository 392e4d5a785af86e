# CTRL get and set requests on a CTRL port.
titan_module(NAME Quelbo_CTRL_Functions SOURCE ${CURRENT_PART_DIR}/Quelbo_CTRL_Functions.ttcn
  LIBS Quelbo_CTRL_Functions)
