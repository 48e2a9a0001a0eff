# Our JPEG 2000 writer beside libopenjp2's encoder on the same scene, and the write path's cache peak.
qrx_add_benchmark(bench_jp2_write LABEL jp2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/jp2_write.cpp
                  DEPS qrx_jp2 qrx_test_support)
qrx_link_openjp2_peer(bench_jp2_write)
