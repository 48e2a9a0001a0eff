# What a VAV open allocates, counted by the counting allocator, which replaces global functions: a
# program of its own. The memory manager is pinned to the C allocator so that its blocks are counted.
qrx_add_test(vav_open_allocation_tests LABEL vav
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file/vav_open_allocation.cpp
  DEPS qrx_vav qrx_vav_fixture_writer qrx_counting_allocator
  ENVIRONMENT SORREL_MEMORY_MANAGEMENT_METHOD=3)
