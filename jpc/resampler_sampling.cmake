# The resampler sets the thread's rounding mode around each sampled row.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/pipeline/resampler_sampling.cpp PROPERTIES COMPILE_OPTIONS
                            -frounding-math)
