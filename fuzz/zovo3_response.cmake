qrx_add_fuzz_target(zovo3_response LABEL streaming SOURCES ${CMAKE_CURRENT_LIST_DIR}/zovo3_response.cpp DEPS qrx_streaming)
