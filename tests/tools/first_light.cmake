# First light compares the drawn sample with its source picture and the writer's low bands.
target_link_libraries(tools_tests PRIVATE qrx_vav_fixture_writer)
