zavik_ttcn_test(NAME smoke CFG Smoke.cfg)
