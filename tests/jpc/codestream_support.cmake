# The code-stream file for tests joins the JPEG 2000 test programs, with the views over code streams.
target_sources(jpc_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support/code_stream_file.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/support/code_stream_view.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/support/fixture_blocks.cpp)
if(TARGET jpc_mt_tests)
  target_sources(jpc_mt_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support/code_stream_file.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/support/code_stream_view.cpp)
endif()
