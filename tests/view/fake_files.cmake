# The fake file classes, shared by every view test program (and by test-only host libraries).
add_library(qrx_view_fakes STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_files.cpp)
target_link_libraries(qrx_view_fakes PUBLIC qrx_view)
foreach(program view_tests view_mt_tests)
  if(TARGET ${program})
    target_link_libraries(${program} PRIVATE qrx_view_fakes)
  endif()
endforeach()
