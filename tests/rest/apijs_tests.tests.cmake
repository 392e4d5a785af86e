zavik_ttcn_test(NAME apijs_documents CFG APIJS_Tests.cfg TIMEOUT 60
  ARGS --expect TC_dec_unknown_member_fatal=error
       --expect TC_dec_missing_member_fatal=error
       --expect TC_dec_empty_fatal=error
       --expect TC_dec_resets_error_behaviour=error)
