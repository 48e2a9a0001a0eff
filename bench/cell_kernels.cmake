qrx_add_benchmark(bench_cell_kernels LABEL buffers SOURCES ${CMAKE_CURRENT_LIST_DIR}/cell_kernels.cpp
                  DEPS qrx_buffers qrx_test_support)
