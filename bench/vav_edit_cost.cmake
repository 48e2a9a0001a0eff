# Metadata edits of version 3 files cost what they change: time and bytes written per edit of the
# GeoTIFF box, on files of growing size.
qrx_add_benchmark(bench_vav_edit_cost LABEL vav SOURCES ${CMAKE_CURRENT_LIST_DIR}/vav_edit_cost.cpp
                  DEPS qrx_vav qrx_test_support)
