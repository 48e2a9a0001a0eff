qrx_add_fuzz_target(cache_files LABEL streaming SOURCES ${CMAKE_CURRENT_LIST_DIR}/cache_files.cpp DEPS qrx_streaming)
