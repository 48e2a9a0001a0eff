qrx_add_fuzz_target(zovo2_packets LABEL streaming SOURCES ${CMAKE_CURRENT_LIST_DIR}/zovo2_packets.cpp DEPS qrx_streaming)
