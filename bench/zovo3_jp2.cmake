# Loopback fetches of every packet of a JPEG 2000 file that opj_compress makes at start (--size=N,
# default 512), for one and four datasets at once, beside the local read of the same packets.
if(TARGET qrx_zovo_server)
  qrx_add_benchmark(bench_zovo3_jp2 LABEL streaming SOURCES ${CMAKE_CURRENT_LIST_DIR}/zovo3_jp2.cpp
                    DEPS qrx_zovo_server qrx_streaming qrx_jp2 qrx_test_support)
endif()
