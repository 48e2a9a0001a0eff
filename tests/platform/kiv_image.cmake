# The sibling drawing library's tests call it the way the toolkit does: through the shared library.
target_link_libraries(platform_tests PRIVATE kivimage)
