# The test-side code-block reader joins the JPEG 2000 test program.
target_sources(jpc_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support/one_block_reader.cpp)
