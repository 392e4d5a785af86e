# Child-process port: message types, port type and its C++ test port in one
# library; the process-execution helpers on top of it in another.
list(APPEND TITAN_EXTRA_INCLUDES ${CURRENT_PART_DIR})
titan_module(NAME PIPEasp_Types SOURCE ${CURRENT_PART_DIR}/PIPEasp_Types.ttcn LIBS PIPEasp)
titan_module(NAME PIPEasp_PortType SOURCE ${CURRENT_PART_DIR}/PIPEasp_PortType.ttcn LIBS PIPEasp)
titan_extlib(NAME PIPEasp SOURCES ${CURRENT_PART_DIR}/PIPEasp_PT.cc)
titan_module(NAME PIPE_Exec SOURCE ${CMAKE_SOURCE_DIR}/host/PIPE_Exec.ttcn LIBS PIPE_Exec)
