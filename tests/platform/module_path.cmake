# A library in a folder of its own, so the module lookup inside a shared object can be checked.
add_library(module_path_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/module_path_probe_library.cpp)
target_link_libraries(module_path_probe PRIVATE qrx_platform)
set_target_properties(module_path_probe PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/module_path_probe)
add_dependencies(platform_tests module_path_probe)
target_compile_definitions(platform_tests PRIVATE
  QRX_MODULE_PATH_PROBE_LIBRARY="$<TARGET_FILE:module_path_probe>")
