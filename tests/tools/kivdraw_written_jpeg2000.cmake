# The drawing test of written files writes them through the JPEG 2000 file object first.
target_link_libraries(tools_tests PRIVATE qrx_jp2)
