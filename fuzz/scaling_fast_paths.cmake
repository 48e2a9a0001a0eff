qrx_add_fuzz_target(scaling_fast_paths LABEL scaling SOURCES ${CMAKE_CURRENT_LIST_DIR}/scaling_fast_paths.cpp
                    DEPS qrx_scaling)
