qrx_add_fuzz_target(vav_unpack_fuzzer LABEL vav SOURCES ${CMAKE_CURRENT_LIST_DIR}/vav_unpack_fuzzer.cpp DEPS qrx_vav)
