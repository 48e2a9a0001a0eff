# The toolkit library's demonstrations. A test-only library is built from the same objects as
# libkivvav.so (tools/CMakeLists.txt), with an assembly source that registers the fake formats.
add_library(kivvav_test SHARED $<TARGET_OBJECTS:kivvav_objects> ${CMAKE_CURRENT_LIST_DIR}/fake_format_assembly.cpp)
target_link_libraries(kivvav_test PRIVATE qrx_view_fakes qrx_view kivimage)
target_link_options(kivvav_test PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/tools/kivvav/kivvav.map
  -Wl,--enable-new-dtags -Wl,-z,nodelete "-Wl,-rpath,$<TARGET_FILE_DIR:kivimage>")
# Kept apart from the real libraries, so a test never loads one for the other by accident.
set_target_properties(kivvav_test PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/kivvav_test
  SKIP_BUILD_RPATH ON)

add_dependencies(tools_tests kivvav kivvav_test)
# Only this file carries the library paths, so a clone elsewhere recompiles nothing else.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kivvav_paths.cpp PROPERTIES COMPILE_DEFINITIONS
  "QRX_KIVVAV_LIBRARY=\"$<TARGET_FILE:kivvav>\";QRX_KIVVAV_TEST_LIBRARY=\"$<TARGET_FILE:kivvav_test>\"")
target_sources(tools_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/kivvav_paths.cpp)
# The unloading test of the threaded program loads the real toolkit library.
add_dependencies(tools_mt_tests kivvav)
target_sources(tools_mt_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/kivvav_paths.cpp)
