zavik_ttcn_test(NAME host_functions CFG Host_Functions_Tests.cfg TIMEOUT 60
  ARGS --expect TC_inet_ntoa_short=error --expect TC_inet_hntoa_short=error
       --expect TC_inet6_ntoa_short=error)
