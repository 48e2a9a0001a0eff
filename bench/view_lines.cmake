qrx_add_benchmark(bench_view_lines LABEL view SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_lines.cpp DEPS qrx_view_fakes qrx_view)
