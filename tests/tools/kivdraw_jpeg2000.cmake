# The JPEG 2000 drawing test maps its expected windows with the host's own window mapping.
target_link_libraries(tools_tests PRIVATE qrx_view)
