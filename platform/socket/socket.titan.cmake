# Socket layer: the TCP socket port (provider) and its interface modules, all
# in libIPL4asp. The port's header is found by every generated module that
# uses the port type (codec ports over it).
list(APPEND TITAN_EXTRA_INCLUDES ${CURRENT_PART_DIR})
titan_module(NAME Socket_API_Definitions SOURCE ${CURRENT_PART_DIR}/Socket_API_Definitions.ttcn LIBS IPL4asp)
titan_module(NAME IPL4asp_Types SOURCE ${CURRENT_PART_DIR}/IPL4asp_Types.ttcn LIBS IPL4asp)
titan_module(NAME IPL4asp_PortType SOURCE ${CURRENT_PART_DIR}/IPL4asp_PortType.ttcn LIBS IPL4asp)
titan_extlib(NAME IPL4asp SOURCES ${CURRENT_PART_DIR}/IPL4asp_PT.cc)
