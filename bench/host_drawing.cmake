# The drawing entry point calls the sibling library libkivimage.so, which the tools build makes.
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  qrx_add_benchmark(bench_host_drawing LABEL view SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_drawing.cpp
    DEPS qrx_view_fakes qrx_view qrx_platform kivimage)
endif()
