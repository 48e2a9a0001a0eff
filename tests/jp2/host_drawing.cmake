# The channel tests draw through the host entry points, which hand their bitmap to the shared sibling
# drawing library that the tools build makes.
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  target_link_libraries(jp2_tests PRIVATE kivimage)
endif()
