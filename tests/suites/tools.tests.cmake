# How the rows judge a run (reason prefixes, a test case's log), the edits
# and runs of the weakening tool, and fault_matrix.py check.
add_test(NAME suite_row_tools COMMAND python3 ${CURRENT_PART_DIR}/test_fault_tools.py)
set_tests_properties(suite_row_tools PROPERTIES TIMEOUT 150 COST 50 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
