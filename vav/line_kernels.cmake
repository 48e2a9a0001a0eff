# The bilinear line resampler rounds in the thread's rounding mode, which its caller sets.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/view/line_kernels.cpp PROPERTIES COMPILE_OPTIONS
                            -frounding-math)
