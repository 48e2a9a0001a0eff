qrx_add_fuzz_target(jp2_file LABEL jp2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jp2_file.cpp
  DEPS qrx_jp2)
