qrx_add_benchmark(bench_vav_block_coding LABEL vav SOURCES ${CMAKE_CURRENT_LIST_DIR}/vav_block_coding.cpp
  DEPS qrx_vav qrx_counting_allocator)
