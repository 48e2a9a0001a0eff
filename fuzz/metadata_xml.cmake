qrx_add_fuzz_target(metadata_xml LABEL view SOURCES ${CMAKE_CURRENT_LIST_DIR}/metadata_xml.cpp DEPS qrx_view)
