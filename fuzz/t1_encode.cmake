qrx_add_fuzz_target(t1_encode LABEL jpc SOURCES ${CMAKE_CURRENT_LIST_DIR}/t1_encode.cpp DEPS qrx_jpc)
