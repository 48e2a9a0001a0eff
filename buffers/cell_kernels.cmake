# The fill and the multiplies convert and compute under the thread's rounding mode, so none of these
# units may assume round-to-nearest.
file(GLOB cell_kernels_sources ${CMAKE_CURRENT_SOURCE_DIR}/cell_kernels*.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/buffer_arithmetic*.cpp)
set_source_files_properties(${cell_kernels_sources} PROPERTIES COMPILE_OPTIONS -frounding-math)
