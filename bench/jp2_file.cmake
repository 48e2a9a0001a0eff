# The JP2 file object: open and close, the header image, every packet, beside opj_dump.
qrx_add_benchmark(bench_jp2_file LABEL jp2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/jp2_file.cpp DEPS qrx_jp2)
