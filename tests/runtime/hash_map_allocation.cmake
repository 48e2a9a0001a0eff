# Counts and fails allocations through the counting allocator, so it runs as a program of its own.
qrx_add_test(runtime_hash_map_allocation_tests LABEL runtime
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hash_map_allocation.cpp
  DEPS qrx_runtime qrx_counting_allocator)
