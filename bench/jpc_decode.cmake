qrx_add_benchmark(bench_jpc_decode LABEL jpc
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpc_decode.cpp ${CMAKE_CURRENT_LIST_DIR}/support/t1_picture.cpp
                  DEPS qrx_jp2 qrx_test_support)
qrx_link_openjp2_peer(bench_jpc_decode)
