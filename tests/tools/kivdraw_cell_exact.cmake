# The cell-exact drawing test reads its files' sizes and extents, and decodes the VAV files it checks
# against, through the toolkit's own formats in the test process.
target_link_libraries(tools_tests PRIVATE qrx_formats qrx_vav_fixture_writer)
