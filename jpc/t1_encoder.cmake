# The tier-1 encoder sets round to nearest around its quantisation loops and gives the caller's mode
# back afterwards, so its unit must not assume the default mode.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/t1/t1_encoder.cpp PROPERTIES COMPILE_OPTIONS
                            -frounding-math)
