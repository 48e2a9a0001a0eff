qrx_add_benchmark(bench_vav_line_kernels LABEL vav SOURCES ${CMAKE_CURRENT_LIST_DIR}/vav_line_kernels.cpp
                  DEPS qrx_vav qrx_test_support)
