# Version 2 loopback fetches beside version 3, and the time from request to block; the dataset is made
# at start (--size=N, default 512).
if(TARGET qrx_zovo_server AND TARGET qrx_view_fakes)
  qrx_add_benchmark(bench_zovo2_client LABEL streaming SOURCES ${CMAKE_CURRENT_LIST_DIR}/zovo2_client.cpp
                    DEPS qrx_zovo_server qrx_streaming qrx_view_fakes qrx_vav_fixture_writer qrx_vav qrx_test_support)
endif()
