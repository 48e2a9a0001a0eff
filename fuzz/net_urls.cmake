qrx_add_fuzz_target(net_urls LABEL streaming SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_urls.cpp DEPS qrx_streaming)
