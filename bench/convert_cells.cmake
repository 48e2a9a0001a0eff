qrx_add_benchmark(bench_convert_cells LABEL buffers SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_cells.cpp
                  DEPS qrx_buffers qrx_test_support)
