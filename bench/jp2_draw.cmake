# A window of a JPEG 2000 file drawn through the host entry point beside opj_decompress's region
# decode of the same window; the drawing calls the sibling library libkivimage.so of the tools build.
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  qrx_add_benchmark(bench_jp2_draw LABEL jp2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/jp2_draw.cpp
    DEPS qrx_formats qrx_view qrx_platform kivimage)
endif()
