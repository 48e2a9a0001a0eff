# The JPEG 2000 compressor through a view beside libopenjp2's encoder on the same RGB scene (--size=N).
qrx_add_benchmark(bench_jp2_compress LABEL jp2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/jp2_compress.cpp
                  DEPS qrx_vav qrx_test_support)
qrx_link_openjp2_peer(bench_jp2_compress)
