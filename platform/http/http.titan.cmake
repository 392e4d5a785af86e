# HTTP client port: message types, port type and its C++ test port in one
# library.
list(APPEND TITAN_EXTRA_INCLUDES ${CURRENT_PART_DIR})
titan_module(NAME HTTPmsg_Types SOURCE ${CURRENT_PART_DIR}/HTTPmsg_Types.ttcn LIBS HTTPmsg)
titan_module(NAME HTTPmsg_PortType SOURCE ${CURRENT_PART_DIR}/HTTPmsg_PortType.ttcn LIBS HTTPmsg)
titan_extlib(NAME HTTPmsg SOURCES ${CURRENT_PART_DIR}/HTTPmsg_PT.cc)
