qrx_add_benchmark(bench_file_factory LABEL view SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_factory.cpp DEPS qrx_view)
