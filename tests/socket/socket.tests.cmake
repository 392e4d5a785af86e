# Socket port against itself and against the raw peer, which runs for the
# duration of the Titan run. Loopback ports: 20000-20019 and 20100-20101
# (socket_port), 20050-20069 and 20102-20103 (socket_port_large), 20020
# (socket_user_port).
foreach(t socket_port:IPL4asp_Tests.cfg:20100 socket_port_large:IPL4asp_Tests_Large.cfg:20102)
  string(REPLACE ":" ";" t "${t}")
  list(GET t 0 name)
  list(GET t 1 cfg)
  list(GET t 2 pport)
  math(EXPR gport "${pport} + 1")
  add_test(NAME ${name}
    COMMAND python3 ${CURRENT_PART_DIR}/raw_peer.py --port ${pport} --greet-port ${gport} --
      python3 ${PROJECT_SOURCE_DIR}/scripts/ttcn_run.py
        --exe $<TARGET_FILE:zavik_tests> --cfg ${CURRENT_PART_DIR}/${cfg}
        --workdir ${CMAKE_BINARY_DIR}/testrun/${name} --timeout 120)
  set_tests_properties(${name} PROPERTIES TIMEOUT 150)
endforeach()
zavik_ttcn_test(NAME socket_user_port CFG IPL4asp_User_Tests.cfg TIMEOUT 60)
