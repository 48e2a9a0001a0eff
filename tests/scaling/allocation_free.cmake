# The main-road scaling cases allocate nothing. The program counts allocations through the counting
# allocator; the memory manager is pinned to the C allocator so that its blocks are counted too.
qrx_add_test(scaling_allocation_tests LABEL scaling
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/allocation_free.cpp
  DEPS qrx_scaling qrx_counting_allocator
  ENVIRONMENT SORREL_MEMORY_MANAGEMENT_METHOD=3)
