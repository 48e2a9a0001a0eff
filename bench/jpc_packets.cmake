qrx_add_benchmark(bench_jpc_packets LABEL jpc
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpc_packets.cpp ${CMAKE_CURRENT_LIST_DIR}/support/t1_picture.cpp
                          ${PROJECT_SOURCE_DIR}/tests/jpc/support/code_stream_file.cpp
                  DEPS qrx_jpc qrx_test_support)
