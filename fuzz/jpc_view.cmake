qrx_add_fuzz_target(jpc_view LABEL jpc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpc_view.cpp ${PROJECT_SOURCE_DIR}/tests/jpc/support/code_stream_file.cpp
          ${PROJECT_SOURCE_DIR}/tests/jpc/support/code_stream_view.cpp
  DEPS qrx_jpc)
