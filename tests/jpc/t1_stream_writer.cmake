# The minimal code-stream writer of the tier-1 encoder tests joins the JPEG 2000 test program.
target_sources(jpc_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support/t1_stream_writer.cpp)
