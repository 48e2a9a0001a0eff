# The line conversion sets and depends on the rounding mode, so none of its units may assume
# round-to-nearest. The contiguous loops are written to be vectorised by the compiler; the default
# cost model at -O2 leaves loops of unknown length scalar, which costs up to ten times on long lines.
file(GLOB convert_cells_sources ${CMAKE_CURRENT_SOURCE_DIR}/convert_cells*.cpp)
# clang has no cost-model switch; its default already vectorises these loops.
set_source_files_properties(${convert_cells_sources} PROPERTIES COMPILE_OPTIONS
  "-frounding-math;$<$<CXX_COMPILER_ID:GNU>:-fvect-cost-model=dynamic>")
