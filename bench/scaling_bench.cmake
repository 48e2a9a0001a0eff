qrx_add_benchmark(bench_scaling_bench LABEL scaling SOURCES ${CMAKE_CURRENT_LIST_DIR}/scaling_bench.cpp
                  DEPS qrx_scaling)
