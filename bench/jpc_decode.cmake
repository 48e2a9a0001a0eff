qrx_add_benchmark(bench_jpc_decode LABEL jpc
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpc_decode.cpp ${CMAKE_CURRENT_LIST_DIR}/support/t1_picture.cpp
                  DEPS qrx_jp2 qrx_test_support)
qrx_link_openjp2_peer(bench_jpc_decode)
# The host's full draw needs the sibling drawing library of the tools build.
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  target_link_libraries(bench_jpc_decode PRIVATE qrx_view kivimage)
  target_compile_definitions(bench_jpc_decode PRIVATE QRX_HAVE_HOST_DRAW)
endif()
