# The min-max transforms' image path, and the statistics document's parse against its length.
qrx_add_benchmark(bench_view_metadata LABEL view SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_metadata.cpp
                  DEPS qrx_view_fakes qrx_view)
