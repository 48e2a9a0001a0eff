qrx_add_benchmark(bench_scaling_kernels LABEL scaling SOURCES ${CMAKE_CURRENT_LIST_DIR}/scaling_kernels.cpp
                  DEPS qrx_scaling)
