# Buffer memory accounting with the memory manager pinned to the scalable method, whose library is a
# capped stand-in lying beside the program: the figures are exact, and running out of memory can be
# provoked to show that it is an error value.
add_library(capped_tbbmalloc SHARED ${CMAKE_CURRENT_LIST_DIR}/capped_tbbmalloc.cpp)
set_target_properties(capped_tbbmalloc PROPERTIES
  OUTPUT_NAME tbbmalloc SUFFIX .so.2
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/capped_allocator)

qrx_add_test(buffers_memory_tests LABEL buffers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/buffer_memory_accounting.cpp
  DEPS qrx_buffers
  ENVIRONMENT SORREL_MEMORY_MANAGEMENT_METHOD=1)
set_target_properties(buffers_memory_tests PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/capped_allocator)
add_dependencies(buffers_memory_tests capped_tbbmalloc)
