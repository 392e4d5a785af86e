# The lock that keeps a second make command out of a build tree in use, and
# what a killed make leaves (nothing).
add_library(flock_ofd MODULE ${CURRENT_PART_DIR}/flock_ofd.c)
add_test(NAME tree_lock
  COMMAND python3 ${CURRENT_PART_DIR}/test_tree_lock.py --workdir ${CMAKE_BINARY_DIR}/testrun/tree_lock
          --flock-as-on-nfs $<TARGET_FILE:flock_ofd>)
set_tests_properties(tree_lock PROPERTIES TIMEOUT 120 COST 30 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
