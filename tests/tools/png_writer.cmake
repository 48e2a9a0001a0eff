# The PNG writer's own threaded test writes canvases through it in the test process and reads them back.
target_sources(tools_mt_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/png_picture.cpp)
target_link_libraries(tools_mt_tests PRIVATE qrx_png_writer)
