# Pauses and random octets for the test modules.
titan_module(NAME Quelbo_Types SOURCE ${CURRENT_PART_DIR}/Quelbo_Types.ttcn LIBS Quelbo_Types)
titan_extlib(NAME Quelbo_Types SOURCES ${CURRENT_PART_DIR}/Quelbo_TypesDefs.cc)
