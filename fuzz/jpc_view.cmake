qrx_add_fuzz_target(jpc_view LABEL jpc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpc_view.cpp
  DEPS qrx_jp2)
