# The main-road scaling cases allocate nothing. The program replaces the global operator new and wraps
# the C allocator's entry points at link time, both counting; the memory manager is pinned to the C
# allocator so that its blocks are counted too. A program of its own, as it replaces global functions.
qrx_add_test(scaling_allocation_tests LABEL scaling
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/allocation_free.cpp
  DEPS qrx_scaling
  ENVIRONMENT SORREL_MEMORY_MANAGEMENT_METHOD=3)
target_link_options(scaling_allocation_tests PRIVATE
  -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc -Wl,--wrap=posix_memalign -Wl,--wrap=aligned_alloc)
