qrx_add_benchmark(bench_byte_swap LABEL runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/byte_swap.cpp DEPS qrx_runtime)
