# The view input node sets the thread's rounding mode around its resampled reads and works out, in
# that mode, which cells the resamplers will read.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/view/input_node.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/view/input_node_lines.cpp PROPERTIES COMPILE_OPTIONS
                            -frounding-math)
