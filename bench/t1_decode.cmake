qrx_add_benchmark(bench_t1_decode LABEL jpc
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/t1_decode.cpp ${CMAKE_CURRENT_LIST_DIR}/support/t1_picture.cpp
                          ${PROJECT_SOURCE_DIR}/tests/jpc/support/fixture_blocks.cpp
                          ${PROJECT_SOURCE_DIR}/tests/jpc/support/code_stream_file.cpp
                  DEPS qrx_jpc qrx_test_support)
# libopenjp2 (libopenjp2-7-dev) decodes the same stream beside ours when it is installed.
find_path(QRX_OPENJP2_INCLUDE_DIR openjpeg.h PATH_SUFFIXES openjpeg-2.5)
find_library(QRX_OPENJP2_LIBRARY openjp2)
if(QRX_OPENJP2_INCLUDE_DIR AND QRX_OPENJP2_LIBRARY)
  target_include_directories(bench_t1_decode PRIVATE ${QRX_OPENJP2_INCLUDE_DIR})
  target_link_libraries(bench_t1_decode PRIVATE ${QRX_OPENJP2_LIBRARY})
  target_compile_definitions(bench_t1_decode PRIVATE QRX_HAVE_OPENJP2)
endif()
