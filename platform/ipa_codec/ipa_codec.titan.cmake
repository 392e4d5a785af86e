# IPA codec port over the socket layer.
titan_module(NAME IPA_Codec SOURCE ${CURRENT_PART_DIR}/IPA_Codec.ttcn LIBS IPA_Codec)
