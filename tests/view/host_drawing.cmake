# The host entry points statically linked into a test program; the sibling drawing library is the
# shared libkivimage.so that the tools build makes.
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  qrx_add_test(view_host_tests LABEL view
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_drawing_tests.cpp
    DEPS qrx_view_fakes qrx_view qrx_platform kivimage)
endif()
