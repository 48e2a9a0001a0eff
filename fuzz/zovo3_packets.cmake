qrx_add_fuzz_target(zovo3_packets LABEL streaming SOURCES ${CMAKE_CURRENT_LIST_DIR}/zovo3_packets.cpp DEPS qrx_streaming)
