# The compressor quantises with the thread's rounding mode, which its thread sets to nearest.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/writer/qmf_line_step.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/writer/input_lines.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/writer/input_lines_sse2.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/writer/input_lines_avx.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/writer/input_lines_avx2.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/engine/precinct_transform.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/engine/precinct_transform_sse3.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/engine/precinct_transform_avx.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/writer/tile_job.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/writer/vav_writer.cpp PROPERTIES COMPILE_OPTIONS
                            -frounding-math)
