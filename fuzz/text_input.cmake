qrx_add_fuzz_target(text_input LABEL runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_input.cpp DEPS qrx_runtime)
