qrx_add_fuzz_target(zovo3_jp2_packets LABEL streaming SOURCES ${CMAKE_CURRENT_LIST_DIR}/zovo3_jp2_packets.cpp DEPS qrx_jp2)
