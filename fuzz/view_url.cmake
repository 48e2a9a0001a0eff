qrx_add_fuzz_target(view_url LABEL view SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_url.cpp DEPS qrx_view)
