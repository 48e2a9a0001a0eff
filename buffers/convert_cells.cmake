# The line conversion sets and depends on the rounding mode, so none of its units may assume
# round-to-nearest.
file(GLOB convert_cells_sources ${CMAKE_CURRENT_SOURCE_DIR}/convert_cells*.cpp)
set_source_files_properties(${convert_cells_sources} PROPERTIES COMPILE_OPTIONS -frounding-math)
