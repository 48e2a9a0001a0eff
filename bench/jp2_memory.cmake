# Peak JPEG 2000 and cell-buffer memory of reading a large tiled image through a view, with a cache
# limit and without.
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  qrx_add_benchmark(bench_jp2_memory LABEL jp2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/jp2_memory.cpp
    DEPS qrx_formats qrx_view qrx_jp2)
endif()
