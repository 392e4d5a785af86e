# The generated OER decoders are amended to read through TAVKO_OerGuard
# (TAVKO_EncDec), which checks every read against the end of the input.
titan_module(NAME TAVKO SOURCE ${CURRENT_PART_DIR}/TAVKO.asn SPLIT 8
  LIBS TAVKO TAVKO_p1 TAVKO_p2 TAVKO_p3 TAVKO_p4 TAVKO_p5 TAVKO_p6 TAVKO_p7
  AMEND ${CURRENT_PART_DIR}/tavko_oer_amend.py)
list(APPEND TITAN_EXTRA_INCLUDES ${CURRENT_PART_DIR})
