# CTRL message types, text codec and templates, split in two by size: the
# codec bodies, the templates and the module initialisation always fall in
# the second piece (p1), the type classes on either side of the cut.
titan_module(NAME Quelbo_CTRL_Types SOURCE ${CURRENT_PART_DIR}/Quelbo_CTRL_Types.ttcn SPLIT 2
  LIBS Quelbo_CTRL_Types Quelbo_CTRL_Types_p1)
