# The code-stream file for tests joins the JPEG 2000 test programs; views over code streams open
# through the JPEG 2000 file type.
target_sources(jpc_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support/code_stream_file.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/support/fixture_blocks.cpp)
target_link_libraries(jpc_tests PRIVATE qrx_jp2)
if(TARGET jpc_mt_tests)
  target_sources(jpc_mt_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support/code_stream_file.cpp)
  target_link_libraries(jpc_mt_tests PRIVATE qrx_jp2)
endif()
