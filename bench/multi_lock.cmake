qrx_add_benchmark(bench_multi_lock LABEL runtime
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/multi_lock.cpp DEPS qrx_runtime)
