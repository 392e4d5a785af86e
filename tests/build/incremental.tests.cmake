# A scratch project of two modules built with cmake/Titan.cmake: edits must
# show in the rebuilt libraries, and rebuild nothing else.
add_test(NAME incremental_build
  COMMAND python3 ${CURRENT_PART_DIR}/check_incremental.py
    --helper ${PROJECT_SOURCE_DIR}/cmake/Titan.cmake --workdir ${CMAKE_BINARY_DIR}/scratch
    --cmake ${CMAKE_COMMAND} --ninja ${CMAKE_MAKE_PROGRAM})
set_tests_properties(incremental_build PROPERTIES TIMEOUT 300)
