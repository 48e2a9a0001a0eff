# Whole views of a picture the compressor makes at start (--size=N, default 512).
qrx_add_benchmark(bench_vav_decode LABEL vav SOURCES ${CMAKE_CURRENT_LIST_DIR}/vav_decode.cpp
                  DEPS qrx_vav qrx_test_support)
