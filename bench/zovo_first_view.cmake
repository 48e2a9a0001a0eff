# Time to first view of streamed VAV and JPEG 2000 datasets (cold, warm from the disk cache) beside the
# local files; the datasets are made at start (--size=N, default 512).
if(TARGET qrx_zovo_server)
  qrx_add_benchmark(bench_zovo_first_view LABEL streaming SOURCES ${CMAKE_CURRENT_LIST_DIR}/zovo_first_view.cpp
                    DEPS qrx_zovo_server qrx_streaming qrx_vav_fixture_writer qrx_vav qrx_jp2 qrx_test_support)
endif()
