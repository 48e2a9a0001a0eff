qrx_add_fuzz_target(cnet_frames LABEL streaming SOURCES ${CMAKE_CURRENT_LIST_DIR}/cnet_frames.cpp DEPS qrx_streaming)
