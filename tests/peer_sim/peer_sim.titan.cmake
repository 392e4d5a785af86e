titan_module(NAME PeerSim_Tests SOURCE ${CURRENT_PART_DIR}/PeerSim_Tests.ttcn LIBS T_PeerSim_Tests TEST)
