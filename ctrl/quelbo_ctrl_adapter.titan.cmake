# CTRL adapter component over an IPA endpoint.
titan_module(NAME Quelbo_CTRL_Adapter SOURCE ${CURRENT_PART_DIR}/Quelbo_CTRL_Adapter.ttcn
  LIBS Quelbo_CTRL_Adapter)
