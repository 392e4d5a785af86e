# Every test runs in a network namespace of its own with loopback up
# (scripts/netns_run.py): the fixed ports that the tests and the programs
# under test use meet nothing else on the machine, so other checkouts, a CI
# runner's parallel jobs or any service on the host never change a result.
# Its PID namespace and private /tmp end with it, also at its time limit.
# add_test itself puts the wrapper in front of the command, so a test
# registered anywhere, in any helper, gets it.
#
# ZAVIK_NETNS_RUN: the wrapper's command, for a test that also needs a /run
# of its own (pcscd's socket is there):
#   add_test(NAME t COMMAND ${ZAVIK_NETNS_RUN} --private-run -- cmd ...)
# Inside the test's namespace that adds only the private /run.
get_filename_component(_netns_run ${CMAKE_CURRENT_LIST_DIR}/../scripts/netns_run.py ABSOLUTE)
set(ZAVIK_NETNS_RUN python3 ${_netns_run})

function(add_test)
  cmake_parse_arguments(PARSE_ARGV 0 T "COMMAND_EXPAND_LISTS" "NAME;WORKING_DIRECTORY"
    "COMMAND;CONFIGURATIONS")
  if(NOT T_NAME OR NOT T_COMMAND OR T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_test(${ARGV}): only the form add_test(NAME <name> COMMAND <command>...) is supported")
  endif()
  # an executable target named first stands for its file, as in add_test
  list(GET T_COMMAND 0 first)
  if(TARGET "${first}")
    list(REMOVE_AT T_COMMAND 0)
    list(PREPEND T_COMMAND "$<TARGET_FILE:${first}>")
  endif()
  set(opts "")
  if(DEFINED T_WORKING_DIRECTORY)
    list(APPEND opts WORKING_DIRECTORY "${T_WORKING_DIRECTORY}")
  endif()
  if(T_CONFIGURATIONS)
    list(APPEND opts CONFIGURATIONS ${T_CONFIGURATIONS})
  endif()
  if(T_COMMAND_EXPAND_LISTS)
    list(APPEND opts COMMAND_EXPAND_LISTS)
  endif()
  _add_test(NAME ${T_NAME} COMMAND ${ZAVIK_NETNS_RUN} -- ${T_COMMAND} ${opts})
endfunction()
