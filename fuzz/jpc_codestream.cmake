qrx_add_fuzz_target(jpc_codestream LABEL jpc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpc_codestream.cpp ${PROJECT_SOURCE_DIR}/tests/jpc/support/code_stream_file.cpp
  DEPS qrx_jpc)
