# The conversion tests and variant C's model change the rounding mode around inlined conversions.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/scale_conversions_test.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/variant_c_test.cpp PROPERTIES COMPILE_OPTIONS "-frounding-math")
