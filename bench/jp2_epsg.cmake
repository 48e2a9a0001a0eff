qrx_add_benchmark(bench_jp2_epsg LABEL jp2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/jp2_epsg.cpp DEPS qrx_jp2)
