# The line-path compressor: throughput, memory and size at a given quality (--size=N, default 256).
qrx_add_benchmark(bench_vav_compress LABEL vav SOURCES ${CMAKE_CURRENT_LIST_DIR}/vav_compress.cpp
                  DEPS qrx_vav qrx_test_support)
