qrx_add_benchmark(bench_t1_encode LABEL jpc SOURCES ${CMAKE_CURRENT_LIST_DIR}/t1_encode.cpp
                  DEPS qrx_jpc qrx_counting_allocator)
qrx_link_openjp2_peer(bench_t1_encode)
