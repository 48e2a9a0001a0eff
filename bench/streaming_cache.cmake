qrx_add_benchmark(bench_streaming_cache LABEL streaming SOURCES ${CMAKE_CURRENT_LIST_DIR}/streaming_cache.cpp DEPS qrx_streaming)
