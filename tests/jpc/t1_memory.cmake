# Tier-1 decoding and the pipeline's reads when memory runs out: the memory manager is pinned to the scalable method, served by
# the capped stand-in library beside the program, so that every allocation of a decode can be made to
# fail in turn.
add_library(jpc_capped_tbbmalloc SHARED ${PROJECT_SOURCE_DIR}/tests/buffers/capped_tbbmalloc.cpp)
set_target_properties(jpc_capped_tbbmalloc PROPERTIES
  OUTPUT_NAME tbbmalloc SUFFIX .so.2
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/capped_allocator)

qrx_add_test(jpc_memory_tests LABEL jpc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/t1/t1_memory_failures.cpp ${CMAKE_CURRENT_LIST_DIR}/support/fixture_blocks.cpp
          ${CMAKE_CURRENT_LIST_DIR}/t1/t1_encoder_memory_failures.cpp
          ${CMAKE_CURRENT_LIST_DIR}/pipeline/pipeline_memory_failures.cpp
          ${CMAKE_CURRENT_LIST_DIR}/pipeline/resolution_write_memory_failures.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/code_stream_file.cpp
  DEPS qrx_jpc qrx_test_support
  ENVIRONMENT SORREL_MEMORY_MANAGEMENT_METHOD=1)
set_target_properties(jpc_memory_tests PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/capped_allocator)
add_dependencies(jpc_memory_tests jpc_capped_tbbmalloc)
