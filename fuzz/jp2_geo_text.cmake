qrx_add_fuzz_target(jp2_geo_text LABEL jp2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/jp2_geo_text.cpp DEPS qrx_jp2)
