qrx_add_fuzz_target(vav_file LABEL vav SOURCES ${CMAKE_CURRENT_LIST_DIR}/vav_file.cpp DEPS qrx_vav)
