qrx_add_fuzz_target(t1_block LABEL jpc SOURCES ${CMAKE_CURRENT_LIST_DIR}/t1_block.cpp DEPS qrx_jpc)
