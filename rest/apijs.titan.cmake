# REST documents: the main piece (types up to SlotmapState, descriptors,
# module object) and APIJS_p1 (slot-map and root documents, converting
# functions, templates, module initialisation) from one source.
# Cut where the compiler cuts a run whose largest module (TAVKO) is split in 8.
titan_module(NAME APIJS SOURCE ${CURRENT_PART_DIR}/APIJS.ttcn SPLIT 2 RUN 8 LIBS APIJS APIJS_p1)
titan_module(NAME JSON_Types SOURCE ${CURRENT_PART_DIR}/JSON_Types.ttcn LIBS JSON_Types)
