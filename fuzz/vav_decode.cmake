qrx_add_fuzz_target(vav_decode LABEL vav SOURCES ${CMAKE_CURRENT_LIST_DIR}/vav_decode.cpp DEPS qrx_vav)
