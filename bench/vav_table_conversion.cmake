# A version 2 file's packed block table rewritten plain through an edit by name: time and bytes.
qrx_add_benchmark(bench_vav_table_conversion LABEL vav SOURCES ${CMAKE_CURRENT_LIST_DIR}/vav_table_conversion.cpp
                  DEPS qrx_vav qrx_vav_fixture_writer qrx_test_support)
