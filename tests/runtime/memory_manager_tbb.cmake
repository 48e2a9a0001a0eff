# The scalable allocator is loaded only from beside the module. A copy of a small probe runs from a
# directory with the system's library linked beside it, from one without, and from one whose library
# lacks entry points.
add_executable(memory_manager_tbb_probe ${CMAKE_CURRENT_LIST_DIR}/memory_manager_tbb_probe.cpp)
target_link_libraries(memory_manager_tbb_probe PRIVATE qrx_runtime)

add_library(partial_tbbmalloc SHARED ${CMAKE_CURRENT_LIST_DIR}/partial_tbbmalloc.cpp)
set_target_properties(partial_tbbmalloc PROPERTIES
  OUTPUT_NAME tbbmalloc SUFFIX .so.2
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/partial_tbbmalloc)

# The run-time package (libtbbmalloc2) has only the versioned name; when it is missing the test skips.
find_library(QRX_SYSTEM_TBBMALLOC NAMES libtbbmalloc.so.2)
foreach(tbb_case present absent partial)
  if(tbb_case STREQUAL "partial")
    set(library $<TARGET_FILE:partial_tbbmalloc>)
  else()
    set(library ${QRX_SYSTEM_TBBMALLOC})
  endif()
  add_test(NAME MemoryManagerTbb.${tbb_case}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/memory_manager_tbb.sh ${tbb_case}
            $<TARGET_FILE:memory_manager_tbb_probe> ${CMAKE_CURRENT_BINARY_DIR}/tbb_${tbb_case} ${library})
  set_tests_properties(MemoryManagerTbb.${tbb_case} PROPERTIES
    LABELS runtime TIMEOUT ${QRX_TEST_TIMEOUT} SKIP_RETURN_CODE 77)
endforeach()
