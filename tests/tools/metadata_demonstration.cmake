# The metadata demonstration compresses its files through a view, as an application does.
target_sources(tools_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/vav/support/compress_through_view.cpp)
# Its GeoTIFF keys become the file's registration through the projection services of JPEG 2000.
target_link_libraries(tools_tests PRIVATE qrx_jp2)
