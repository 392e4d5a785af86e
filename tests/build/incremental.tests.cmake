# A scratch project built with cmake/Titan.cmake (a split module among them):
# after each edit one build must match a clean build of the same sources,
# rebuild no more than the edit asks, and leave nothing for the next build.
add_test(NAME incremental_build
  COMMAND python3 ${CURRENT_PART_DIR}/check_incremental.py
    --helper ${PROJECT_SOURCE_DIR}/cmake/Titan.cmake --workdir ${CMAKE_BINARY_DIR}/scratch
    --cmake ${CMAKE_COMMAND} --ninja ${CMAKE_MAKE_PROGRAM})
# its builds run four jobs
set_tests_properties(incremental_build PROPERTIES TIMEOUT 900 COST 100 ZAVIK_CORES 4)

# The build's pruning step on a small hand-written Ninja build: what it
# removes after the manifest changes and what it leaves alone.
add_test(NAME prune_dead
  COMMAND python3 ${CURRENT_PART_DIR}/check_prune.py
    --script ${PROJECT_SOURCE_DIR}/cmake/prune_dead.py --workdir ${CMAKE_BINARY_DIR}/prune_scratch
    --ninja ${CMAKE_MAKE_PROGRAM})
set_tests_properties(prune_dead PROPERTIES TIMEOUT 60)
