add_test(NAME module_pieces
  COMMAND python3 ${CURRENT_PART_DIR}/check_pieces.py ${CMAKE_BINARY_DIR}/gen)
add_test(NAME libraries_not_needing_each_other
  COMMAND python3 ${CURRENT_PART_DIR}/check_needed.py ${CMAKE_BINARY_DIR}/lib)
