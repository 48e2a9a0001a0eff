qrx_add_benchmark(bench_vav_huffman LABEL vav SOURCES ${CMAKE_CURRENT_LIST_DIR}/vav_huffman.cpp DEPS qrx_vav)
