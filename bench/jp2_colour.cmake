# The processor time of 1:1 draws of files with an embedded ICC profile beside the same code stream with
# the enumerated sRGB colour space.
qrx_add_benchmark(bench_jp2_colour LABEL jp2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/jp2_colour.cpp
                  DEPS qrx_jp2 qrx_test_support)
