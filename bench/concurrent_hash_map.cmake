qrx_add_benchmark(bench_concurrent_hash_map LABEL runtime
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/concurrent_hash_map.cpp DEPS qrx_runtime)
