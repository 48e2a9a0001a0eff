qrx_add_benchmark(bench_streams LABEL runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/streams.cpp DEPS qrx_runtime)
