qrx_add_benchmark(bench_log LABEL runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/log.cpp DEPS qrx_runtime)
