# Loopback fetches of a dataset the fixture writer makes at start (--size=N, default 512), and the
# response parser alone.
if(TARGET qrx_zovo_server)
  qrx_add_benchmark(bench_zovo3_client LABEL streaming SOURCES ${CMAKE_CURRENT_LIST_DIR}/zovo3_client.cpp
                    DEPS qrx_zovo_server qrx_streaming qrx_vav_fixture_writer qrx_vav qrx_test_support)
endif()
