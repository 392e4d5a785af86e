# Virtual card reader link: frame types (the body of dec_VPCD_PDU in the
# same library), the codec port over the socket layer, its control functions
# (bodies in VPCD_Codec_CtlDef) and the link component.
titan_module(NAME VPCD_Defs SOURCE ${CURRENT_PART_DIR}/VPCD_Defs.ttcn LIBS VPCD_Defs)
titan_extlib(NAME VPCD_Defs SOURCES ${CURRENT_PART_DIR}/VPCD_Defs_Dec.cc)
titan_module(NAME VPCD_Codec SOURCE ${CURRENT_PART_DIR}/VPCD_Codec.ttcn LIBS VPCD_Codec)
titan_module(NAME VPCD_Codec_Ctl SOURCE ${CURRENT_PART_DIR}/VPCD_Codec_Ctl.ttcn LIBS VPCD_Codec_Ctl)
titan_extlib(NAME VPCD_Codec_CtlDef SOURCES ${CURRENT_PART_DIR}/VPCD_Codec_CtlDef.cc)
titan_module(NAME VPCD_Link SOURCE ${CURRENT_PART_DIR}/VPCD_Link.ttcn LIBS VPCD_Link)
