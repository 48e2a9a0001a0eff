qrx_add_benchmark(bench_vav_block_coding LABEL vav SOURCES ${CMAKE_CURRENT_LIST_DIR}/vav_block_coding.cpp DEPS qrx_vav)
# Allocations per call are counted by wrapping the C allocator under the toolkit's memory manager.
target_link_options(bench_vav_block_coding PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc)
