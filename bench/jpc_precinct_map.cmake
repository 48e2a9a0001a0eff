qrx_add_benchmark(bench_jpc_precinct_map LABEL jpc
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpc_precinct_map.cpp
                          ${PROJECT_SOURCE_DIR}/tests/jpc/support/code_stream_file.cpp
                  DEPS qrx_jpc qrx_test_support)
