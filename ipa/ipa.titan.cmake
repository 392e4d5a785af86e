# IPA frame and CCM types, the codec port's control functions and the IPA
# endpoint.
titan_module(NAME IPA_Defs SOURCE ${CURRENT_PART_DIR}/IPA_Defs.ttcn SPLIT 3
  LIBS IPA_Defs IPA_Defs_p1 IPA_Defs_p2)
titan_module(NAME IPA_Codec_Ctl SOURCE ${CURRENT_PART_DIR}/IPA_Codec_Ctl.ttcn LIBS IPA_Codec_Ctl)
titan_extlib(NAME IPA_Codec_CtlDef SOURCES ${CURRENT_PART_DIR}/IPA_Codec_CtlDef.cc)
titan_module(NAME IPA_Endpoint SOURCE ${CURRENT_PART_DIR}/IPA_Endpoint.ttcn SPLIT 2 RUN 9
  LIBS IPA_Endpoint IPA_Endpoint_p1)
titan_extlib(NAME IPA_Endpoint_Ext SOURCES ${CURRENT_PART_DIR}/IPA_Endpoint_Ext.cc)
