# The range-scaling results follow the caller's rounding mode, which the family never sets: no unit
# of the folder may assume round-to-nearest.
file(GLOB scaling_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
set_source_files_properties(${scaling_sources} PROPERTIES COMPILE_OPTIONS "-frounding-math")
