qrx_add_benchmark(bench_t1_decode LABEL jpc
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/t1_decode.cpp ${CMAKE_CURRENT_LIST_DIR}/support/t1_picture.cpp
                          ${PROJECT_SOURCE_DIR}/tests/jpc/support/fixture_blocks.cpp
                          ${PROJECT_SOURCE_DIR}/tests/jpc/support/code_stream_file.cpp
                  DEPS qrx_jpc qrx_test_support)
qrx_link_openjp2_peer(bench_t1_decode)
