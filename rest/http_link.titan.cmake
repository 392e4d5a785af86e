# HTTP client link over the HTTP port (needs Host_Functions, HTTPmsg).
titan_module(NAME HTTP_Link SOURCE ${CURRENT_PART_DIR}/HTTP_Link.ttcn LIBS HTTP_Link)
