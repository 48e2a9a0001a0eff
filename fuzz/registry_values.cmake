qrx_add_fuzz_target(registry_values LABEL platform SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_values.cpp DEPS qrx_platform)
