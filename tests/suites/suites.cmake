# zavik_suite_test(NAME <test> CFG <cfg> FIXTURES <cmd>... [WAIT_PORTS p...]
#                  [CASES tc...] [EXPECT tc=verdict[:reason]...]
#                  [LOG tc=regex...]
#                  [PARAMS "Module.mp_x := value"...] [PCSCD] [TIMEOUT s]
#                  [COST c])
#   LOG: the regex must also match what was logged while that test case ran
#   (scripts/ttcn_run.py --expect-log): where the reason alone cannot tell
#   which step failed, such as the guard's time-out.
#   COST: CTest's cost where the expectations do not show it, as for a case
#   that fails early but runs on to the guard.
#   PCSCD: pcscd with the virtual reader driver runs for the fixtures, with a
#   /run of the test's own.
#   Runs test cases of a test module (all of its control part when CASES is
#   empty) against reference fixtures, in a network namespace of its own so
#   that runs with the fixed ports of the system under test go in parallel.
#   Fixture commands name programs of the build as bin/<name>. The run
#   itself gives up 20 s before CTest would kill it, so that a failed row
#   always keeps its logs (build/testrun/<test>.failed-<time>).
function(zavik_suite_test)
  cmake_parse_arguments(T "PCSCD" "NAME;CFG;TIMEOUT;COST" "FIXTURES;WAIT_PORTS;CASES;EXPECT;LOG;PARAMS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 240)
  endif()
  set(args "")
  foreach(f ${T_FIXTURES})
    string(REPLACE "bin/" "${CMAKE_BINARY_DIR}/bin/" f "${f}")
    list(APPEND args --fixture "${f}")
  endforeach()
  foreach(p ${T_WAIT_PORTS})
    list(APPEND args --wait-port ${p})
  endforeach()
  set(workdir ${CMAKE_BINARY_DIR}/testrun/${T_NAME})
  math(EXPR run_timeout "${T_TIMEOUT} - 20")
  if(T_PCSCD)
    set(pcscd "sh ${PROJECT_SOURCE_DIR}/scripts/pcscd.sh")
    list(APPEND args --private-run
      --setup "${pcscd} start --pidfile ${workdir}/pcscd.pid"
      --teardown "${pcscd} stop --pidfile ${workdir}/pcscd.pid")
  endif()
  foreach(p ${T_PARAMS})
    list(APPEND args --param "${p}")
  endforeach()
  # a case that ends through the 60 s guard makes a long row, one that ends
  # through another timer (4-20 s) a longer one than the rest: CTest starts
  # the highest cost first, and takes this cost over timing data of its own
  set(cost 1)
  if(NOT T_CASES)
    set(cost 50)
  endif()
  foreach(e ${T_EXPECT})
    list(APPEND args --expect "${e}")
    if(e MATCHES "Timeout of T_guard")
      math(EXPR cost "${cost} + 60")
    elseif(e MATCHES "[Tt]imeout")
      math(EXPR cost "${cost} + 10")
    endif()
  endforeach()
  if(T_COST)
    set(cost ${T_COST})
  endif()
  foreach(e ${T_LOG})
    list(APPEND args --expect-log "${e}")
  endforeach()
  # test cases are named Module.TC on the executor's command line
  get_filename_component(module ${T_CFG} NAME_WE)
  string(REPLACE "_Shell" "" module ${module})
  set(cases "")
  foreach(c ${T_CASES})
    list(APPEND cases ${module}.${c})
  endforeach()
  add_test(NAME ${T_NAME}
    COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/suite_run.py --netns
      --exe $<TARGET_FILE:zavik> --cfg ${PROJECT_SOURCE_DIR}/${T_CFG}
      --workdir ${workdir} --timeout ${run_timeout}
      ${args} ${cases})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS suite COST ${cost})
endfunction()
