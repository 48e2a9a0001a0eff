qrx_add_benchmark(bench_vav_block_cache LABEL vav SOURCES ${CMAKE_CURRENT_LIST_DIR}/vav_block_cache.cpp DEPS qrx_vav)
