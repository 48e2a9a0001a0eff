qrx_add_benchmark(bench_t1_mq LABEL jpc SOURCES ${CMAKE_CURRENT_LIST_DIR}/t1_mq.cpp DEPS qrx_jpc)
